// Waiting for a program to let go of its file, and starting a program again.
#pragma once

#include <cstdint>
#include <string>

namespace velmor {

// Takes and dispatches every message waiting for this thread.
void PumpMessages();

// Returns once path can be opened for writing, or once the probe fails for
// a reason other than the file being in use (it is missing, a directory,
// read-only or not writable by this user, and no process of its image name
// runs).
void WaitForFileRelease(const std::u16string& path);
// Starts RelaunchCommandLine, shown normally, and does not wait for it;
// WinExec's result.
uint32_t Relaunch(const std::u16string& mainProgramPath, const std::u16string& relaunchArguments);
// The quoted main program path, a space, and the relaunch arguments.
std::u16string RelaunchCommandLine(const std::u16string& mainProgramPath,
                                   const std::u16string& relaunchArguments);

}  // namespace velmor
