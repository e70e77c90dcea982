// The end of the update run: the sweep, the shortcut restoration, the
// release of the run's objects and the relaunch decision.
#pragma once

#include "app/queue/queue_record.h"

namespace velmor {

void CompleteRun();
// The end of an all-or-nothing run whose changes were put back: the kept
// shortcuts go back and the old program is relaunched unless the finish
// mode is norestart; externsetup deletes nothing first, since the main
// program is the old one.
void CompleteUndoneRun();

// Puts every staged entry left in MainProgramDir in place.
void SweepStagedFiles();

}  // namespace velmor
