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

// The finish mode's end. For fmExternSetup the wait for the main program
// and its deletion; then the result line, which closes the report, and only
// then the relaunch: WinExec returns once the started program waits for its
// first message, and an application may read its report before that. The
// relaunch's outcome is one line after the result.
void FinishAndRelaunch(int finishMode) {
  TRunState& state = RunState();
  TRunReport& report = state.Report;
  const std::u16string& mainProgram = state.MainProgramPath;
  const bool bRelaunch = finishMode == fmRestart || finishMode == fmExternSetup;
  if (finishMode == fmExternSetup) {
    report.WaitStarted(mainProgram);
    WaitForMainProgramRelease();
    report.WaitEnded(mainProgram);
    report.Deleted(mainProgram, DeletePath(mainProgram));
  }
  if (!bRelaunch) report.NotRelaunched();
  report.Finished();
  if (bRelaunch) report.Relaunched(RelaunchMainProgram());
}

}  // namespace

void SweepStagedFiles() {
  TRunState& state = RunState();
  state.Undo.BeginSweep();
  SettleCutOffAsides();
  const std::u16string suffix = StagedSuffix;
  const std::u16string pattern = state.MainProgramDir + u"*" + suffix;
  state.Report.SweepStarted(pattern);
  TFindData found;
  TFindHandle search(Platform().FindFirstFileW(pattern, found));
  if (!search) return;
  NoteRunStart();
  do {
    const std::u16string name = FieldText(found.FileName);
    const std::u16string destination =
        state.MainProgramDir +
        name.substr(0, name.size() >= suffix.size() ? name.size() - suffix.size() : 0);
    const uint32_t attributes =
        state.FinishMode == fmExternSetup && destination == state.MainProgramPath
            ? FileAttributeHidden | FileAttributeArchive
            : FileAttributeArchive;
    ForceMoveStagedFile(state.MainProgramDir + name, destination, attributes);
    state.Report.Swept(state.MainProgramDir + name, destination);
  } while (Platform().FindNextFileW(search.Get(), found));
}

void CompleteRun() {
  RunState().Progress.Finishing();
  SweepStagedFiles();
  RunState().Undo.Commit();  // all or nothing: the run is whole, the asides go
  // The desktops are not searched again: the shortcuts point at this
  // program now.
  const TKeptLinks left = RestoreKeptLinks();
  ReleaseRunObjects();
  // Gone before the application starts again.
  RunState().Progress.Finished();
  FinishAndRelaunch(RunState().FinishMode);
  EndRecoverableRun(left);
}

void CompleteUndoneRun() {
  const TKeptLinks left = RestoreKeptLinks();
  ReleaseRunObjects();
  RunState().Progress.Finished();
  const int mode = RunState().FinishMode;
  FinishAndRelaunch(mode == fmExternSetup ? fmRestart : mode);
  EndRecoverableRun(left);
}

}  // namespace velmor
