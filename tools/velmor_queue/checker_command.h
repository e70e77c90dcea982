// The command line of velmor-queue, apart from the process entry so that
// tests drive it as a user would.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace velmor::checker {

constexpr int UsageExitCode = 3;  // a wrong command line or an unreadable queue

struct TCheckerOutput {
  int ExitCode = 0;
  std::string Out, Err;  // UTF-8
};

// arguments: what follows the program name. systemPlatform: the system's
// platform, or null where there is none (the queue is then read by the
// checker itself and converted in code page 1252 unless told otherwise).
TCheckerOutput RunChecker(const std::vector<std::u16string>& arguments, TPlatform* systemPlatform);

}  // namespace velmor::checker
