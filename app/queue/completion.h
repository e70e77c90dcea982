// The end of the update run: the sweep, the shortcut restoration, the
// release of the run's objects and the relaunch decision.
#pragma once

#include "app/queue/queue_record.h"

namespace velmor {

void CompleteRun();

// Puts every staged entry left in MainProgramDir in place.
void SweepStagedFiles();

}  // namespace velmor
