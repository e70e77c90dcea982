#include "app/queue/completion.h"

#include "app/main_program.h"
#include "app/queue/queue_file.h"
#include "app/queue/run_recovery.h"
#include "app/queue/shortcut_retarget.h"
#include "app/queue/staged_replacement.h"
#include "app/run_state.h"
#include "platform/handles.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace velmor {

namespace {

void ReleaseRunObjects() {
  TRunState& state = RunState();
  state.FirstRecord.clear();
  state.LinkFileList.clear();
  state.KeptLinks.clear();
  state.ShortcutLink.reset();
}

void DecideRelaunch() {
  const TRunState& state = RunState();
  switch (state.FinishMode) {
    case fmRestart:
      RelaunchMainProgram();
      break;
    case fmExternSetup:
      WaitForMainProgramRelease();
      DeletePath(state.MainProgramPath);
      RelaunchMainProgram();
      break;
    default:
      break;
  }
}

}  // namespace

void SweepStagedFiles() {
  const TRunState& state = RunState();
  if (WasCutOffInSweep()) SettleStaleAsides(state.MainProgramDir);
  const std::u16string suffix = StagedSuffix;
  TFindData found;
  TFindHandle search(Platform().FindFirstFileW(state.MainProgramDir + u"*" + suffix, found));
  if (!search) return;
  NoteSweep();
  do {
    const std::u16string name = FieldText(found.FileName);
    const std::u16string destination =
        state.MainProgramDir + name.substr(0, name.size() >= suffix.size() ? name.size() - suffix.size() : 0);
    const uint32_t attributes =
        state.FinishMode == fmExternSetup && destination == state.MainProgramPath
            ? FileAttributeHidden | FileAttributeArchive
            : FileAttributeArchive;
    ForceMoveStagedFile(state.MainProgramDir + name, destination, attributes);
  } while (Platform().FindNextFileW(search.Get(), found));
}

void CompleteRun() {
  SweepStagedFiles();
  // The desktops are not searched again: the shortcuts point at this
  // program now.
  RestoreKeptLinks();
  ReleaseRunObjects();
  DecideRelaunch();
  EndRecoverableRun();
}

}  // namespace velmor
