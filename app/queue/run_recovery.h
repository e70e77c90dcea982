// A run cut off at any instant (killed, logged off, powered down) is
// finished by the next start: one with the same command line and queue, or
// the start without arguments (a desktop shortcut the run left pointing
// here), which repeats the run from its record.
//
// The record lives in the state directory (StateDirectory(), run_record.h):
// for the elevated updater "%ProgramData%\VelmorUpdater", which only
// administrators and SYSTEM can write; for the per-user one
// "%LOCALAPPDATA%\VelmorUpdater". Its name is RunRecordName(queue path)
// (include/velmor/run_record_name.h), so an application that is not elevated
// learns that a cut-off run of its queue is left by that file's existence
// alone: the directory is readable by every user. The record's header is
// written before the run makes anything (its report's file included), then
// each entry of a step that a plain second run could not finish (a
// shortcut pointed here, a line whose later steps hang on its move, the
// sweep), each written through to the disk before its step through the one
// handle the run keeps open, and removed when the run ends. It keeps the
// run's current directory, which a continued run enters.
//
// A record is data, never a command: a shortcut goes back only while it
// lies on a desktop and points at this program, and only to a program that
// is an existing file's full path; a line's progress counts only for a run
// of the same command line and queue, and never for a line whose staged file
// is there again; an aside entry is acted on only for a name of this run's
// queue or the main program's directory and its own "<name>.uOLD<digits>".
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/run_state.h"
#include "platform/handles.h"

namespace velmor {

// The update run's start, once its state is derived (arguments as the
// command line gave them, the main program first). Gives the marker that
// tells a start without arguments a run is in progress (the caller holds it
// for the run); reads the record that a cut-off run of the same queue left:
// its shortcuts that still point here join KeptLinks, and, for the same
// command line and queue text, its lines' progress counts. Only a run that
// holds its directory's lock (app/directory_lock.h) keeps a record: no other
// run of its command line and queue can go on meanwhile. One without keeps
// none, and so retargets no shortcut.
TMutexHandle BeginRecoverableRun(const std::vector<std::u16string>& arguments, bool bLockHeld);

// --- What the cut-off run did -------------------------------------------
// Whether this run continues a cut-off run of its command line and queue,
// and when that one started (100 ns since 1601, UTC; 0 when none).
bool IsResumedRun();
uint64_t CutOffStartTime();
// The line loop moves on to the line of this number in the queue text, whose
// target is target: a staged file there means it runs from its start.
void BeginQueueLine(std::size_t number, const std::u16string& target);
// How far the cut-off run got with the line under way.
TLineStage CutOffStage();
// Whether the cut-off run had failed the line under way by the stage it noted.
bool CutOffLineFailed();
// The dated copy's name that the cut-off run chose for the line under way.
std::optional<std::u16string> CutOffCopyName();
// The cut-off run's current directory when this run continues it and
// cannot enter it: a zip line is then not extracted elsewhere.
std::optional<std::u16string> LostCutOffDirectory();
// The cut-off run's aside entries that may be acted on (see above).
std::vector<TAsideEntry> CutOffAsides();

// --- This run's entries, each written and flushed before its step --------
// False when the entry is not safely on disk (no record kept, a write or
// flush failed): the step it protects is then not to be made, where it can
// be left out.
bool NoteKeptLink(const TKeptLink& link);
// From the program's start on, with whether the line failed so far (a
// move that failed before an installer that goes on): the report of a start
// that continues the run counts it.
bool NoteLineStage(TLineStage stage, bool bFailed = false);
// Before the move of the line's staged file, when that file is there: a
// line without an entry is one the cut-off run never touched, and is judged
// as an uncut run would judge it; one with an entry whose staged file is
// gone was moved. An entry lost to a power cut makes its line read as never
// staged (failed), never as done.
void NoteLineMove(const std::u16string& staged);
// The line's end with its outcome: the report of a start that continues the
// run counts a failure there as this run's own.
bool NoteLineEnd(bool bFailed);
// The header alone, and the entry for the next logon, before the run makes
// anything: a run cut off from then on is finished by a start without
// arguments or at the next logon as well. It claims nothing done. Called
// again (before the sweep's first move) it only tries a header that could
// not be written once more.
void NoteRunStart();
bool NoteCopyName(const std::u16string& name);
// The sweep's step aside, for aon and the sweep alike: only names of the
// run's own queue or main program's directory, and their own
// "<name>.uOLD<digits>", are ever settled from it.
bool NoteAside(const TAsideEntry& aside);
// All or nothing: changes (app/queue/undo_journal.h) in one write, the
// undo's start, the asides' removal. Changes are noted leaving room for the
// other two; false when the run keeps a record and they are not safely in it.
bool NoteChanges(const std::vector<TUndoJournal::TEntry>& changes);
void NoteUndoStarted(const std::u16string& step, const std::u16string& error);
// False when the run keeps a record and the entry is not safely in it.
bool NoteWhole();
// An undo that left changes: the record stays as it is, and the next start
// (with the arguments, without, or at the next logon) finishes the undo.
void KeepRecordForNextStart();
// Whether the cut-off run of this command line and queue noted this move,
// and its destination stands.
bool MovedByCutOffRun(const std::u16string& staged, const std::u16string& destination);

// A record of another command line or queue (the application staged
// another update since) whose all-or-nothing run was neither made whole nor
// wholly put back: its changes go back first, latest first, as its own next
// start would have put them back; until then this run writes no record,
// which would replace that one. Only changes within that run's main
// program's or current directory are acted on. False when some still do not
// go back: that record stays for the next start, the report ends
// "result: undone in part: ...", and this run is to do none of its work.
bool PutBackChangesLeft();

// The asides of the cut-off run's sweep (a run whose record could not note
// the sweep's start may still have noted its asides): each goes once its
// name holds the new file, and goes back otherwise. Settled as the run
// begins, so that no line's error leaves an old file under its aside name,
// and again by the sweep: a line may have ended the program that kept an
// aside from being deleted.
void SettleCutOffAsides();

// The run is over, completed or ended by an error. The record goes, unless
// shortcuts are still left pointing here (left): then it keeps those alone,
// for the next start to point back. While an aside of the sweep still
// stands (it could not be deleted or moved back), the record and the
// next-logon entry stay as they are: the next start settles it.
void EndRecoverableRun(const TKeptLinks& left = {});

// A directory does not count; a symbolic link counts when it leads to a file.
bool IsExistingFile(const std::u16string& path);

// Whether an update run holds the named object now.
bool IsUpdateRunInProgress();

// --- The start without arguments ------------------------------------------
// While no run is in progress: the newest record of a cut-off run (of at
// most 30 days; older ones are removed) is finished by performUpdateRun with
// its arguments, then the programs of the shortcuts it had left pointing
// here start with those shortcuts' own arguments (not the main program when
// the finished run relaunched it). Without such a record, the shortcuts that
// records of any kind left pointing here go back and their programs start.
// False when there was nothing of either.
bool FinishCutOffRun(
    const std::function<void(const std::vector<std::u16string>& arguments)>& performUpdateRun);

}  // namespace velmor
