// The waits and the relaunch of the main program named in the run state.
#pragma once

#include "services/waits/relaunch.h"

namespace velmor {

// WaitForFileRelease on MainProgramPath.
void WaitForMainProgramRelease();
// Relaunch with MainProgramPath and RelaunchArguments.
TRelaunchResult RelaunchMainProgram();

}  // namespace velmor
