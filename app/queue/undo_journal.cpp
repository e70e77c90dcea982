#include "app/queue/undo_journal.h"

#include <new>

#include "app/queue/completion.h"
#include "app/queue/queue_file.h"
#include "app/queue/staged_replacement.h"
#include "app/run_state.h"
#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace velmor {

namespace {

// A stale file of an aside's name (a cut-off run's, the user's) is passed
// over for the next number, a few times at most.
constexpr std::size_t AsideNameTries = 8;

// A file, or a link to a directory; Windows deletes neither while read-only.
bool DeleteAnyFile(const std::u16string& path) {
  TPlatform& os = Platform();
  if (DeletePath(path)) return true;
  const uint32_t attributes = os.GetFileAttributesW(path);
  if (attributes == InvalidFileAttributes) return true;
  const uint32_t unmarked = attributes & ~FileAttributeReadonly;
  return (attributes & FileAttributeReadonly) &&
         os.SetFileAttributesW(path, unmarked == 0 ? FileAttributeNormal : unmarked) &&
         DeletePath(path);
}

// Puts one change back.
bool UndoEntry(const TUndoJournal::TEntry& entry) {
  TPlatform& os = Platform();
  switch (entry.Kind) {
    case TUndoJournal::ukAside: return os.MoveFileW(entry.From, entry.Path);
    case TUndoJournal::ukCreated: return DeleteAnyFile(entry.Path);
    case TUndoJournal::ukDirectoryCreated: return os.RemoveDirectoryW(entry.Path);
    case TUndoJournal::ukMoved:
      return os.MoveFileW(entry.Path, entry.From) &&
             os.SetFileAttributesW(entry.From, entry.Attributes);
  }
  return false;
}

// Where the run's work stopped, as the report's result says it.
std::u16string FailedStep() {
  const TRunState& state = RunState();
  return state.Undo.IsInSweep() ? std::u16string(u"sweep")
                                : u"line " + ToDecimal(state.Recovery.Line);
}

// Everything back, then the end of an undone run.
void EndUndone(const std::u16string& error) {
  TRunState& state = RunState();
  TRunReport& report = state.Report;
  report.LineEnded();
  report.UndoStarted(state.Undo.Entries().size());
  state.Undo.Undo(
      [&](const TUndoJournal::TEntry& entry, bool bDone) { report.PutBack(entry, bDone); });
  report.Undone(FailedStep(), error);
  CompleteUndoneRun();
}

}  // namespace

uint32_t TUndoJournal::StepAside(const std::u16string& path) {
  TPlatform& os = Platform();
  const uint32_t attributes = os.GetFileAttributesW(path);
  if (attributes == InvalidFileAttributes) return os.GetLastError();
  if ((attributes & (FileAttributeDirectory | FileAttributeReparsePoint)) == FileAttributeDirectory)
    return ErrorAccessDenied;
  for (std::size_t n = Log.size(), end = n + AsideNameTries; n < end; ++n) {
    const std::u16string aside = path + UndoAsideSuffix + ToDecimal(n);
    if (os.MoveFileW(path, aside)) {
      Log.push_back({ukAside, path, aside, 0});
      return ErrorSuccess;
    }
    const uint32_t error = os.GetLastError();
    if (error != ErrorAlreadyExists && error != ErrorFileExists) return error;
  }
  return ErrorAlreadyExists;
}

void TUndoJournal::FileCreated(const std::u16string& path) { Log.push_back({ukCreated, path}); }

void TUndoJournal::DirectoryCreated(const std::u16string& path) {
  Log.push_back({ukDirectoryCreated, path});
}

uint32_t TUndoJournal::BeforeReplace(const std::u16string& path) {
  const uint32_t error = StepAside(path);
  return error == ErrorFileNotFound ? ErrorSuccess : error;
}

void TUndoJournal::NoteMoved(const std::u16string& from, const std::u16string& to,
                             uint32_t fromAttributes) {
  Log.push_back({ukMoved, to, from, fromAttributes});
}

void TUndoJournal::Undo(const std::function<void(const TEntry&, bool bDone)>& told) {
  bActive = false;
  for (auto entry = Log.rbegin(); entry != Log.rend(); ++entry) told(*entry, UndoEntry(*entry));
  Log.clear();
}

void TUndoJournal::Commit() {
  bActive = false;
  for (const TEntry& entry : Log)
    if (entry.Kind == ukAside) DeleteAnyFile(entry.From);
  Log.clear();
}

void FailAllOrNothing(const std::u16string& what, uint32_t error) {
  if (RunState().Undo.IsActive()) FailAllOrNothing(what + u": " + WindowsErrorText(error));
}

void FailAllOrNothing(const std::u16string& what) {
  if (RunState().Undo.IsActive()) throw TStepFailure{what};
}

bool AsksAllOrNothing(const std::u16string& queueText) {
  bool bAsks = false;
  ForEachQueueLine(queueText, [&](std::size_t, std::u16string_view line) {
    // Only a line that holds the word can be it: the others are not split.
    if (!bAsks && AsciiLower(std::u16string(line)).find(u"allornothing") != std::u16string::npos)
      bAsks = SelectRecordAction(SplitQueueLine(line)) == TRecordAction::raAllOrNothing;
  });
  return bAsks;
}

void RunAllOrNothing(const std::function<void()>& work) {
  TUndoJournal& journal = RunState().Undo;
  if (!AsksAllOrNothing(RunState().QueueText)) return work();
  journal.Begin();
  // Past the completion's removal of the asides nothing can be undone: an
  // error there goes on as in any run.
  try {
    work();
  } catch (const TStepFailure& failure) {
    EndUndone(failure.What);
  } catch (const TRunError& error) {
    if (!journal.IsActive()) throw;
    EndUndone(ErrorKindName(error.Kind()) + u": " + error.Message());
    throw;
  } catch (const std::bad_alloc&) {
    if (!journal.IsActive()) throw;
    EndUndone(u"Out of memory.");
    throw;
  } catch (const std::exception& error) {
    if (!journal.IsActive()) throw;
    EndUndone(FromUtf8(error.what()));
    throw;
  }
}

}  // namespace velmor
