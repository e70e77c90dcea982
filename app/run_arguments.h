// What the command line decides: the run mode, the queue file, and the
// argument string that gives the finish mode and the relaunch arguments.
// The updater and the queue checker share these, so both read a command
// line the same way.
#pragma once

#include <string>
#include <vector>

namespace velmor {

enum TRunMode { rmInformation, rmProcessKiller, rmShortcutReferrer, rmUpdateRun };

// Exact, case-sensitive tests, in the order the mode selection makes them.
TRunMode RunModeOf(const std::vector<std::u16string>& arguments);

// Argument 3 when there are exactly three, else the temp directory's
// VelmorQueue.txt.
std::u16string QueueFilePathOf(const std::vector<std::u16string>& arguments);

// Every argument followed by one space; with exactly three arguments the
// queue file is left out. The string therefore always ends in a space.
std::u16string ArgumentStringOf(const std::vector<std::u16string>& arguments);

// The character before the argument string's final space decides.
int FinishModeOf(const std::u16string& argumentString);

// "restart", "externsetup" or "norestart".
std::u16string FinishModeName(int mode);

// What follows the first "+", without the final space; empty without "+".
std::u16string RelaunchArgumentsOf(const std::u16string& argumentString);

}  // namespace velmor
