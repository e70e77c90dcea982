#include "app/queue/undo_journal.h"

#include <map>
#include <set>
#include <new>

#include "app/queue/completion.h"
#include "app/queue/queue_file.h"
#include "app/queue/run_recovery.h"
#include "app/queue/staged_replacement.h"
#include "app/run_state.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "services/processes/process_control.h"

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

bool Exists(const std::u16string& path) {
  return Platform().GetFileAttributesW(path) != InvalidFileAttributes;
}

// Puts one change back. Each change was noted before it was made, and a
// cut-off undo may have put it back already: what the names show decides.
// Nothing is deleted that no entry says this run made: an old file whose
// name is still taken stays aside.
// freedBy is the aside that made room for a created or moved-in file, if
// any: once it is back, the file at the name is the old one again.
bool UndoEntry(const TUndoJournal::TEntry& entry, const TUndoJournal::TEntry* freedBy) {
  TPlatform& os = Platform();
  const bool bOldBack = freedBy && !Exists(freedBy->From);
  switch (entry.Kind) {
    case TUndoJournal::ukAside: return !Exists(entry.From) || os.MoveFileW(entry.From, entry.Path);
    case TUndoJournal::ukCreated: return bOldBack || DeleteAnyFile(entry.Path);
    case TUndoJournal::ukDirectoryCreated:
      return !Exists(entry.Path) || os.RemoveDirectoryW(entry.Path);
    case TUndoJournal::ukMoved:
      // A staged file there already was put back by a cut-off undo, or
      // staged again after a cut: then the file at the name, while the old
      // one is not back, is the cut-off run's new one, and goes.
      if (!Exists(entry.From)) {
        if (!os.MoveFileW(entry.Path, entry.From)) return false;
      } else if (!bOldBack && Exists(entry.Path) && !DeleteAnyFile(entry.Path)) {
        return false;
      }
      return os.SetFileAttributesW(entry.From, entry.Attributes);
    case TUndoJournal::ukKept:
      if (!Exists(entry.From)) return true;
      return Exists(entry.Path) ? DeleteAnyFile(entry.From) : os.MoveFileW(entry.From, entry.Path);
  }
  return false;
}

constexpr char KindLetters[] = "acdmk";  // by TKind

// Where the run's work stopped, as the report's result says it.
std::u16string FailedStep() {
  const TRunState& state = RunState();
  return state.Undo.IsInSweep() ? std::u16string(u"sweep")
                                : u"line " + ToDecimal(state.Recovery.Line);
}

// Everything back, then the end of an undone run. Noted first: a start
// after a cut meanwhile undoes the rest before anything else.
void EndUndone(const std::u16string& step, const std::u16string& error) {
  TRunState& state = RunState();
  TRunReport& report = state.Report;
  NoteUndoStarted(step, error);
  report.LineEnded();
  report.UndoStarted(state.Undo.Entries().size());
  const std::size_t left = state.Undo.Undo(
      [&](const TUndoJournal::TEntry& entry, uint32_t failure) { report.PutBack(entry, failure); });
  // What did not go back is the next start's to put back, from the record.
  if (left > 0) KeepRecordForNextStart();
  report.Undone(step, error, left);
  CompleteUndoneRun();
}

}  // namespace

void TUndoJournal::Begin(const std::vector<TEntry>& cutOff) {
  bActive = true;
  Log = cutOff;
  TakenAsides.clear();
}

void TUndoJournal::Add(const std::vector<TEntry>& entries) {
  // A change the next start would not know of could not be undone after a cut.
  if (!NoteChanges(entries))
    throw TStepFailure{u"The run's record cannot note " + entries.front().Path + u"."};
  Log.insert(Log.end(), entries.begin(), entries.end());
}

uint32_t TUndoJournal::StepAside(const std::u16string& path, const std::optional<TEntry>& then) {
  std::u16string linked;
  return PutAside(path, then, false, linked);
}

uint32_t TUndoJournal::PutAside(const std::u16string& path, const std::optional<TEntry>& then,
                                bool bMayLink, std::u16string& linked) {
  TPlatform& os = Platform();
  linked.clear();
  const uint32_t attributes = os.GetFileAttributesW(path);
  if (attributes == InvalidFileAttributes) {
    const uint32_t error = os.GetLastError();
    return error == ErrorPathNotFound ? ErrorFileNotFound : error;
  }
  if ((attributes & (FileAttributeDirectory | FileAttributeReparsePoint)) == FileAttributeDirectory)
    return ErrorAccessDenied;
  // A second name keeps only a file that nobody has open and that is not
  // read-only: the replacing move that follows is refused over a read-only
  // file and over one another program holds, whatever it shares.
  constexpr uint32_t Unlinked =
      FileAttributeReadonly | FileAttributeDirectory | FileAttributeReparsePoint;
  bool bLink = bMayLink && !(attributes & Unlinked) &&
               TFileHandle(os.CreateFileW(path, GenericWrite, 0, OpenExisting, 0));
  // A running program's image, or a file another program keeps from being
  // written, would rename, leave that program on the old file and keep the
  // aside from going: refused, as a replacement is.
  // A read-only image refuses the probe as read-only: its processes tell.
  if (!bLink && !(attributes & FileAttributeDirectory)) {
    const TFileHandle probe(os.CreateFileW(
        path, GenericWrite, FileShareRead | FileShareWrite | FileShareDelete, OpenExisting, 0));
    if (!probe && os.GetLastError() == ErrorSharingViolation) return ErrorSharingViolation;
    const std::u16string name = ExtractFileName(path);
    if (!probe && AsciiLower(name).ends_with(u".exe") && CountProcessesByName(name) > 0)
      return ErrorSharingViolation;
  }
  // Only a free name is noted: an undo takes back whatever stands at it.
  // What is noted but not made is found so by the undo. A second name whose
  // replacing move has not come is undone as a rename whose move-in has
  // not: the move-in's undo deletes the name the staged file was to take,
  // there the old file's other name, and the aside is renamed back.
  for (std::size_t n = Log.size(), end = n + AsideNameTries; n < end; ++n) {
    const std::u16string aside = path + UndoAsideSuffix + ToDecimal(n);
    if (IsTaken(aside)) continue;
    const std::size_t noted = Log.size();
    std::vector<TEntry> entries{{ukAside, path, aside, 0}};
    if (then) entries.push_back(*then);
    Add(entries);
    if (bLink && os.CreateHardLinkW(aside, path)) {
      linked = aside;
      return ErrorSuccess;
    }
    const uint32_t linkError = bLink ? os.GetLastError() : ErrorSuccess;
    if (linkError == ErrorAlreadyExists || linkError == ErrorFileExists) {
      Log.resize(noted);
      continue;
    }
    bLink = false;  // none on this volume (FAT, exFAT, a share): renamed under the noted name
    if (os.MoveFileW(path, aside)) return ErrorSuccess;
    Log.resize(noted);  // the record's entries find no aside: nothing to take back
    const uint32_t error = os.GetLastError();
    // Not found while it stands (an aside's name past the path limit): a
    // failure, never the absence that lets a caller go on.
    if (error == ErrorFileNotFound) return Exists(path) ? ErrorPathNotFound : ErrorFileNotFound;
    if (error != ErrorAlreadyExists && error != ErrorFileExists) return error;
  }
  return ErrorAlreadyExists;
}

uint32_t TUndoJournal::MoveIn(const std::u16string& staged, const std::u16string& destination) {
  TPlatform& os = Platform();
  const uint32_t attributes = os.GetFileAttributesW(staged);
  if (attributes == InvalidFileAttributes) {
    const uint32_t error = os.GetLastError();
    return MovedByCutOffRun(staged, destination) ? ErrorSuccess : error;
  }
  const TEntry moved{ukMoved, destination, staged, attributes};
  std::u16string linked;
  const uint32_t aside = PutAside(destination, moved, true, linked);
  if (aside != ErrorSuccess && aside != ErrorFileNotFound) return aside;
  if (aside == ErrorFileNotFound) Add({moved});
  const uint32_t error = !linked.empty() ? ReplaceLinked(staged, destination, linked)
                         : os.MoveFileW(staged, destination) ? ErrorSuccess
                                                             : os.GetLastError();
  if (error != ErrorSuccess) Log.pop_back();
  return error;
}

uint32_t TUndoJournal::ReplaceLinked(const std::u16string& from, const std::u16string& path,
                                     const std::u16string& aside) {
  TPlatform& os = Platform();
  if (os.MoveFileExW(from, path, MovefileReplaceExisting)) return ErrorSuccess;
  const uint32_t error = os.GetLastError();
  // Refused where a rename is let through: the second name goes, and the
  // old file takes it by a rename after all, as the record has it.
  if (!DeletePath(aside) || !os.MoveFileW(path, aside)) return error;
  return os.MoveFileW(from, path) ? ErrorSuccess : os.GetLastError();
}

// Noted only where nothing stands, so that the undo never takes an old one.
void TUndoJournal::BeforeCreate(const std::u16string& path) {
  if (!Exists(path)) Add({{ukCreated, path}});
}

void TUndoJournal::KeepCopy(const std::u16string& path) {
  if (!bActive || !Exists(path)) return;
  TPlatform& os = Platform();
  for (std::size_t n = Log.size(), end = n + AsideNameTries; n < end; ++n) {
    const std::u16string copy = path + UndoAsideSuffix + ToDecimal(n);
    if (IsTaken(copy)) continue;
    Add({{ukKept, path, copy, 0}});
    if (os.CopyFileW(path, copy, true)) return;
    const uint32_t error = os.GetLastError();
    Log.pop_back();
    if (error == ErrorAlreadyExists || error == ErrorFileExists) continue;  // taken meanwhile
    DeleteAnyFile(copy);  // what the copy wrote, if anything
    throw TStepFailure{u"not kept a copy of " + path + u": " + WindowsErrorText(error)};
  }
  throw TStepFailure{u"not kept a copy of " + path + u": " + WindowsErrorText(ErrorAlreadyExists)};
}

bool TUndoJournal::IsTaken(const std::u16string& aside) {
  const std::u16string directory = ExtractFileDir(aside);
  const auto [names, bFirst] = TakenAsides.try_emplace(AsciiLower(directory));
  if (bFirst) {
    TPlatform& os = Platform();
    TFindData found;
    TFindHandle search(os.FindFirstFileW(directory + u"*" + UndoAsideSuffix + u"*", found));
    if (search) {
      do names->second.insert(AsciiLower(FieldText(found.FileName)));
      while (os.FindNextFileW(search.Get(), found));
    }
  }
  return names->second.contains(AsciiLower(ExtractFileName(aside)));
}

void TUndoJournal::BeforeCreateDirectory(const std::u16string& path) {
  if (!Exists(path)) Add({{ukDirectoryCreated, path}});
}

uint32_t TUndoJournal::BeforeReplace(const std::u16string& path) {
  return BeforeWriting(path, true);
}

uint32_t TUndoJournal::BeforeWriting(const std::u16string& path, bool bReplacing) {
  // The file that takes the name is this run's, whether an old one stepped
  // aside or none stood there.
  std::u16string linked;
  const uint32_t error = PutAside(path, TEntry{ukCreated, path}, bReplacing, linked);
  if (error != ErrorFileNotFound) return error;
  Add({{ukCreated, path}});  // nothing stands there: the step aside found none
  return ErrorSuccess;
}

std::size_t TUndoJournal::Undo(const std::function<void(const TEntry&, uint32_t error)>& told) {
  bActive = false;
  // Each created or moved-in file's aside, the last one of its name before it.
  std::vector<const TEntry*> freedBy(Log.size(), nullptr);
  std::map<std::u16string, const TEntry*> lastAside;
  for (std::size_t i = 0; i < Log.size(); ++i) {
    const std::u16string name = AsciiLower(Log[i].Path);
    if (Log[i].Kind == ukAside) lastAside[name] = &Log[i];
    if ((Log[i].Kind == ukCreated || Log[i].Kind == ukMoved) && lastAside.contains(name))
      freedBy[i] = lastAside[name];
  }
  // Each round takes all that are left, latest first; an entry waits while
  // a later one of its name has not gone back (its name is still taken). One
  // that does not go back at once is tried again after the others went.
  std::vector<uint32_t> failures(Log.size(), ErrorAlreadyExists);
  std::size_t left = Log.size();
  for (int round = 0; round < RestoreRounds && left > 0; ++round) {
    if (round > 0) Platform().Sleep(RestoreRoundPause);
    std::set<std::u16string> waiting;
    for (std::size_t i = Log.size(); i-- > 0;) {
      if (failures[i] == ErrorSuccess) continue;
      const std::u16string name = AsciiLower(Log[i].Path);
      if (waiting.contains(name)) continue;
      failures[i] = UndoEntry(Log[i], freedBy[i]) ? ErrorSuccess : Platform().GetLastError();
      if (failures[i] == ErrorSuccess)
        --left;
      else
        waiting.insert(name);
    }
  }
  for (std::size_t i = Log.size(); i-- > 0;) told(Log[i], failures[i]);
  Log.clear();
  return left;
}

void TUndoJournal::Commit() {
  if (!bActive) return;
  if (!NoteWhole()) throw TStepFailure{u"The run's record cannot note that the run is whole."};
  RemoveAsides();
}

void TUndoJournal::RemoveAsides() {
  bActive = false;
  std::vector<std::u16string> left;
  for (const TEntry& entry : Log)
    if (entry.Kind == ukAside || entry.Kind == ukKept) left.push_back(entry.From);
  Log.clear();
  // One that stays (a scanner's brief hold, a call that fails once) is tried
  // again after the others, as an undo's changes are.
  for (int round = 0; round < RestoreRounds && !left.empty(); ++round) {
    if (round > 0) Platform().Sleep(RestoreRoundPause);
    std::erase_if(left, DeleteAnyFile);
  }
  // The record, when the run keeps one, says the run is whole and names
  // them: the next start removes them.
  const bool bRecorded = RunState().Recovery.bWritten;
  for (const std::u16string& path : left) RunState().Report.LeftToRemove(path, bRecorded);
  if (!left.empty()) KeepRecordForNextStart();
}

// "<letter> <path>|<from>|<attributes>": no path holds a "|".
std::string ChangeText(const TUndoJournal::TEntry& change) {
  return std::string(1, KindLetters[change.Kind]) + " " + ToUtf8(change.Path) + "|" +
         ToUtf8(change.From) + "|" + ToUtf8(ToDecimal(change.Attributes));
}

std::optional<TUndoJournal::TEntry> ChangeOfText(std::string_view text) {
  const std::size_t first = text.find('|'), second = text.find('|', first + 1);
  if (text.size() < 3 || text[1] != ' ' || second == std::string_view::npos) return std::nullopt;
  const char* letter = std::char_traits<char>::find(KindLetters, sizeof KindLetters - 1, text[0]);
  if (letter == nullptr) return std::nullopt;
  const std::string_view digits = text.substr(second + 1);
  if (digits.empty() || digits.size() > 10 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  uint64_t attributes = 0;
  for (const char digit : digits) attributes = attributes * 10 + static_cast<uint64_t>(digit - '0');
  if (attributes > 0xFFFFFFFFu) return std::nullopt;
  return TUndoJournal::TEntry{
      static_cast<TUndoJournal::TKind>(letter - KindLetters), FromUtf8(text.substr(2, first - 2)),
      FromUtf8(text.substr(first + 1, second - first - 1)), static_cast<uint32_t>(attributes)};
}

void FailAllOrNothing(const std::u16string& what, uint32_t error) {
  if (RunState().Undo.IsActive()) FailAllOrNothing(what + u": " + WindowsErrorText(error));
}

void FailAllOrNothing(const std::u16string& what) {
  if (RunState().Undo.IsActive()) throw TStepFailure{what};
}

bool AsksAllOrNothing(const std::u16string& queueText) {
  return FindFirstRecord(queueText, TRecordAction::raAllOrNothing).has_value();
}

void RunAllOrNothing(const std::function<void()>& work) {
  TRunState& state = RunState();
  TUndoJournal& journal = state.Undo;
  if (!AsksAllOrNothing(state.QueueText)) return work();
  const TRecoveryState& recovery = state.Recovery;
  journal.Begin(recovery.CutOff.Changes);
  // A run cut off while it was being undone is undone first, and runs no line.
  if (recovery.CutOff.UndoStarted)
    return EndUndone(recovery.CutOff.UndoStarted->first, recovery.CutOff.UndoStarted->second);
  // One cut off while its asides went was whole: the rest go, and the
  // lines find their work done.
  if (recovery.CutOff.bWhole) {
    journal.RemoveAsides();
    journal.Begin({});
  }
  // Past the completion's removal of the asides nothing can be undone: an
  // error there goes on as in any run.
  try {
    work();
  } catch (const TStepFailure& failure) {
    EndUndone(FailedStep(), failure.What);
  } catch (const TRunError& error) {
    if (!journal.IsActive()) throw;
    EndUndone(FailedStep(), ErrorKindName(error.Kind()) + u": " + error.Message());
    throw;
  } catch (const std::bad_alloc&) {
    if (!journal.IsActive()) throw;
    EndUndone(FailedStep(), u"Out of memory.");
    throw;
  } catch (const std::exception& error) {
    if (!journal.IsActive()) throw;
    EndUndone(FailedStep(), FromUtf8(error.what()));
    throw;
  }
}

}  // namespace velmor
