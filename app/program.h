// The program from start-up to exit code.
#pragma once

#include <string>
#include <vector>

namespace velmor {

// Initialises COM and the random generator, selects the run mode from the
// command line, runs it, and reports an error that escapes. Returns the exit
// code: 0, or 1 after an escaped error.
int RunProgram();

// The mode selection and the modes themselves, without start-up.
void SelectAndRunMode();

// The information message of a start without arguments.
void ShowInformationMessage();

// The update run, from the queue file to the completion.
void PerformUpdateRun(const std::vector<std::u16string>& arguments);

}  // namespace velmor
