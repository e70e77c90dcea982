// The waits and the relaunch of the main program named in the run state.
#pragma once

#include <cstdint>

namespace velmor {

// WaitForFileRelease on MainProgramPath.
void WaitForMainProgramRelease();
// Relaunch with MainProgramPath and RelaunchArguments; WinExec's result.
uint32_t RelaunchMainProgram();

}  // namespace velmor
