#include "app/main_program.h"

#include "app/run_state.h"
#include "services/waits/file_release.h"

namespace velmor {

void WaitForMainProgramRelease() { WaitForFileRelease(RunState().MainProgramPath); }

void RelaunchMainProgram() {
  const TRunState& state = RunState();
  Relaunch(state.MainProgramPath, state.RelaunchArguments);
}

}  // namespace velmor
