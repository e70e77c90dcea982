// A run cut off at any instant (killed, logged off, powered down) is
// finished by the next start with the same command line and queue. The run
// keeps a small record in the temp directory, written only from the first
// step that a plain second run could not finish (a shortcut pointed here, a
// line whose later steps hang on its move, the sweep), and removed when the
// run ends. Nothing in it is trusted beyond what it can prove: a shortcut
// goes back only while it points at this program, and a line's progress
// counts only for a run of the same command line and queue.
#pragma once

#include <cstddef>
#include <string>

#include "app/run_state.h"
#include "platform/handles.h"

namespace velmor {

// How far a line got: its move noted, its program started, all done.
enum TLineStage { lsNone = 0, lsMoving = 1, lsStarted = 2, lsDone = 3 };

// The named objects that tell other starts a run is in progress: one that
// every update run holds, one for this command line and queue.
struct TRunMarkers {
  TMutexHandle AnyRun, ThisRun;
};

// The update run's start, once its state is derived. Gives the markers (the
// caller holds them for the run); reads the record that a cut-off run of the
// same command line and queue left: its shortcuts that still point here join
// KeptLinks, and its lines' progress counts. The same command line and queue
// run twice at once: the second keeps no record.
TRunMarkers BeginRecoverableRun(const std::u16string& argumentString);

// The line loop moves on to the line of this number in the queue text.
void BeginQueueLine(std::size_t number);
// How far the cut-off run got with the line under way.
TLineStage CutOffStage();
// Whether the cut-off run had begun the sweep.
bool WasCutOffInSweep();

// Entries, each written before the step it makes recoverable.
void NoteKeptLink(const TKeptLink& link);
void NoteLineStage(TLineStage stage);
void NoteSweep();
// All or nothing: a change (app/queue/undo_journal.h), the undo's start, the
// asides' removal.
void NoteChange(const std::string& change);
void NoteUndoStarted(const std::u16string& step, const std::u16string& error);
void NoteWhole();
// Whether the cut-off run noted this move.
bool MovedByCutOffRun(const std::u16string& staged, const std::u16string& destination);

// Removes the record: the run is over, completed or ended by an error.
void EndRecoverableRun();

// Whether an update run holds the named object now.
bool IsUpdateRunInProgress();

// The start without arguments while no run is in progress: the shortcuts
// that cut-off runs of any queue left pointing here go back, and each
// program they pointed at is started. False when there was none.
bool RecoverLeftShortcuts();

}  // namespace velmor
