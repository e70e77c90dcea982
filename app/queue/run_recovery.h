// A run cut off at any instant (killed, logged off, powered down) is
// finished by the next start with the same command line and queue. The run
// keeps a small record in the temp directory, written only from the first
// step that a plain second run could not finish (a shortcut pointed here, a
// line whose later steps hang on its move, the sweep), and removed when the
// run ends. Nothing in it is trusted beyond what it can prove: a shortcut
// goes back only while it points at this program, and a line's progress
// counts only for a run of the same command line and queue.
#pragma once

#include <string>

#include "app/run_state.h"
#include "platform/handles.h"

namespace velmor {

// How far a line got: its move noted, its program started, all done.
enum TLineStage { lsNone = 0, lsMoving = 1, lsStarted = 2, lsDone = 3 };

// The update run's start, once its state is derived. Gives the named object
// that tells other starts a run is in progress (the caller holds it for the
// run); reads what a cut-off run left: the shortcuts it pointed here that
// still do join KeptLinks, and its lines' progress counts when it ran the
// same command line and queue. A second run while another holds the object
// keeps no record.
TMutexHandle BeginRecoverableRun(const std::u16string& argumentString);

// The line loop moves on to the next line.
void BeginQueueLine();
// How far the cut-off run got with the line under way.
TLineStage CutOffStage();
// Whether the cut-off run had begun the sweep.
bool WasCutOffInSweep();

// Entries, each written before the step it makes recoverable.
void NoteKeptLink(const TKeptLink& link);
void NoteLineStage(TLineStage stage);
void NoteSweep();

// Removes the record: the run is over, completed or ended by an error.
void EndRecoverableRun();

// Whether an update run holds the named object now.
bool IsUpdateRunInProgress();

// The start without arguments while no run is in progress: the shortcuts a
// cut-off run left pointing here go back, and each program they pointed at
// is started. False when there was none.
bool RecoverLeftShortcuts();

}  // namespace velmor
