// The run report a queue can ask for with a "<path>|6|report" line: what the
// run did, step by step, as UTF-8 lines with CR LF, each written the moment
// it is known, so that a run that is cut off or hangs shows how far it got.
// Without a report line every call here returns at once and touches nothing
// of the system; a report that cannot be opened or written only is not
// written: each line's outcome is still told (LineFailed), for the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/queue/queue_record.h"
#include "app/queue/undo_journal.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/path_form.h"
#include "services/waits/relaunch.h"

namespace velmor {

// The report path the queue asks for: the first line of the report shape,
// found in the UTF-16 text alone, so that a queue without one costs no call.
std::optional<std::u16string> FindReportPath(const std::u16string& queueText);

// Why a report path is refused, when it is: it names the queue file, a
// staged file, or a file the queue replaces or deletes, each compared in
// form.
enum class TReportConflict { rcNone, rcQueueFile, rcStagedFile, rcReplacedFile };
TReportConflict ReportPathConflict(const std::u16string& reportPath,
                                   const std::u16string& queueText,
                                   const std::u16string& queueFilePath,
                                   const std::u16string& mainProgramPath,
                                   TPathForm form = PathTextForm);

// "error 32 (sharing violation)": a short name for the common codes, the
// system's text for the others ("error 1400 (Invalid window handle)"), the
// number alone when the system has none.
std::u16string WindowsErrorText(uint32_t error);

class TRunReport {
 public:
  // Opens the report the queue asks for, unless it is refused, and writes
  // the header. Reads the run state set up from the command line.
  void Open(const std::vector<std::u16string>& arguments);
  bool IsOpen() const { return File.IsValid(); }

  // In the header of a run that continues a cut-off run of its command line
  // and queue: when that one started (100 ns since 1601, UTC).
  void Continues(uint64_t cutOffStart);

  void WaitStarted(const std::u16string& path);
  void WaitEnded(const std::u16string& path);

  void LineStarted(std::size_t number, const TQueueRecord& record);
  void LineEnded();
  // Whether a step of the line under way failed so far.
  bool LineFailed() const { return bLineOpen && bLineFailed; }

  // The steps of a line. A replacement, start, extraction, kill, deletion,
  // copy or new shortcut that did not do what the line asked fails the line.
  void Moved(const std::u16string& staged, const std::u16string& destination, bool bMoved);
  void NothingToMove(const std::u16string& staged);
  void Killed(const std::u16string& imageName, int killed);
  void Started(const std::u16string& commandLine, uint32_t result);
  void Extracted(const std::u16string& archive, bool bExtracted, std::size_t files,
                 const std::u16string& message);
  void Deleted(const std::u16string& path, bool bDeleted);
  void KeptAfterFailure(const std::u16string& archive);
  // A line not made: a name it uses would resolve in the cut-off run's
  // directory, which cannot be entered.
  void NotMadeElsewhere(const std::u16string& name, const std::u16string& directory);
  void Copied(const std::u16string& from, const std::u16string& to, bool bCopied);
  void ShortcutCreated(const std::u16string& link, const std::u16string& target, bool bCreated);
  void ShortcutRetargeted(const std::u16string& link, const std::u16string& target, bool bDone);

  // How the run is entered for the next logon, when not as it was started.
  // Said before Open (the record, and its entry, come before the report's
  // file), it is written after the header.
  void NextLogon(const std::u16string& outcome);

  // The completion.
  void SweepStarted(const std::u16string& pattern);
  void Swept(const std::u16string& staged, const std::u16string& destination);
  // An old file that could not go back from its aside: the run's record
  // keeps it, the next start puts it back or removes it, and the result
  // counts it as an old file left.
  void LeftAside(const std::u16string& aside);
  void RestorationStarted(std::size_t links);
  void ShortcutRestored(const std::u16string& link, const std::u16string& target, bool bDone);
  // A shortcut that still points here after its tries: the run's record
  // keeps it, and the next start without arguments (from that shortcut)
  // points it back.
  void LeftForNextStart(const std::u16string& link);
  // An old file kept aside that could not be removed, which the run's record
  // keeps for the next start to remove when bRecorded; the result says how
  // many.
  void LeftToRemove(const std::u16string& path, bool bRecorded);
  // Before the result when the finish mode starts nothing.
  void NotRelaunched();

  // The result line, and the report closed: an application started by the
  // relaunch finds its result at once. The grammar of the result line is in
  // docs/queue-format.md.
  void Finished();
  // The relaunch's outcome, one line after the result: how the program was
  // started (at the user's level, or as this updater runs and why), or why
  // not.
  void Relaunched(const TRelaunchResult& result);
  void Failed(TErrorKind kind, const std::u16string& message);

  // An all-or-nothing run's undo: how many changes, each as it goes back,
  // then "result: undone: <step> failed (<error>)", <step> being "line N"
  // or "sweep"; then the report is closed.
  void UndoStarted(std::size_t changes);
  // error: what kept the change from going back, or ErrorSuccess.
  void PutBack(const TUndoJournal::TEntry& change, uint32_t error);
  // left: the changes that did not go back.
  void Undone(const std::u16string& step, const std::u16string& error, std::size_t left);
  // Before this run's lines: the changes that an all-or-nothing run of
  // another update, started then, left to put back; each follows as it goes.
  void EarlierUndo(uint64_t earlierStart, std::size_t changes);
  // Some of them stayed (left): the result line, with the step at which
  // that run failed and its error when its undo had begun.
  void EarlierUndoLeft(uint64_t earlierStart,
                       const std::optional<std::pair<std::u16string, std::u16string>>& failed,
                       std::size_t left);

 private:
  void Write(std::u16string_view line);
  void Step(const std::u16string& text, bool bDone);

  std::u16string ResultLine() const;

  TFileHandle File;
  std::u16string Path;  // of the report this run writes, once it is open
  uint32_t WaitStart = 0;
  std::size_t Lines = 0, FailedLines = 0, StagedLeft = 0, OldLeft = 0;
  // The queue has a report line: each line's outcome is kept for the run's
  // record, whether the report could be written or not.
  bool bAsked = false;
  bool bLineOpen = false, bLineFailed = false;
  bool bOldLeftUnrecorded = false;  // an old file is left that no record keeps
  bool bOpenTried = false;
  std::vector<std::u16string> BeforeOpen;  // lines said before Open, for the report it opens
};

}  // namespace velmor
