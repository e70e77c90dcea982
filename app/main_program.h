// The waits and the relaunch of the main program named in the run state.
#pragma once

namespace velmor {

// WaitForFileRelease on MainProgramPath.
void WaitForMainProgramRelease();
// Relaunch with MainProgramPath and RelaunchArguments.
void RelaunchMainProgram();

}  // namespace velmor
