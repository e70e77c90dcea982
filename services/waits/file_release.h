// Waiting for a program to let go of its file, and starting the main
// program again.
#pragma once

#include <string>

namespace velmor {

// Returns once path can be opened for writing, or once the probe fails for
// a reason other than the file being in use (it is missing, read-only, a
// directory, not writable by this user).
void WaitForFileRelease(const std::u16string& path);
// The same for MainProgramPath.
void WaitForMainProgramRelease();
// Starts RelaunchCommandLine of the run state, shown normally; WinExec's
// result.
uint32_t RelaunchMainProgram();
// The quoted main program path, a space, and the relaunch arguments.
std::u16string RelaunchCommandLine(const std::u16string& mainProgramPath,
                                   const std::u16string& relaunchArguments);

}  // namespace velmor
