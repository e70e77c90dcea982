/*
 * Both functions read the run state at call time, so its paths must be filled in first.
 */
#include "app/main_program.h"

#include "app/run_state.h"
#include "services/waits/file_release.h"

namespace velmor {

void WaitForMainProgramRelease() { WaitForFileRelease(RunState().MainProgramPath); }

uint32_t RelaunchMainProgram() {
  const TRunState& state = RunState();
  return Relaunch(state.MainProgramPath, state.RelaunchArguments);
}

}  // namespace velmor
