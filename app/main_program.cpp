#include "app/main_program.h"

#include "app/run_state.h"
#include "services/waits/file_release.h"
#include "services/waits/relaunch.h"

namespace velmor {

void WaitForMainProgramRelease() { WaitForFileRelease(RunState().MainProgramPath); }

TRelaunchResult RelaunchMainProgram() {
  const TRunState& state = RunState();
  return Relaunch(state.MainProgramPath, state.RelaunchArguments);
}

}  // namespace velmor
