#include "app/program.h"

#include <new>

#include "app/command_line.h"
#include "app/directory_lock.h"
#include "app/main_program.h"
#include "app/queue/completion.h"
#include "app/queue/queue_actions.h"
#include "app/queue/queue_file.h"
#include "app/queue/run_recovery.h"
#include "app/queue/shortcut_retarget.h"
#include "app/queue/undo_journal.h"
#include "app/random.h"
#include "app/run_arguments.h"
#include "app/run_state.h"
#include "app/side_modes.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace velmor {

namespace {

// The run report gets the error first: the box waits for the user.
void ShowErrorReport(TErrorKind kind, const std::u16string& message) {
  RunState().Report.Failed(kind, message);
  Platform().MessageBoxW(0, ErrorKindName(kind) + u": " + message, u"Application Error",
                         MbOk | MbIconError);
}

// An escaped error ends the run at once, but the shortcuts that the run
// pointed here go back first: a desktop left pointing at the updater would
// only ever show the information message.
void ReportEscapedError(TErrorKind kind, const std::u16string& message) {
  RunState().Progress.Close();
  try {
    EndRecoverableRun(RestoreKeptLinks());
  } catch (const std::exception&) {
    // The report comes all the same.
  }
  ShowErrorReport(kind, message);
}

bool FileExists(const std::u16string& path) {
  TFindData data;
  TFindHandle search(Platform().FindFirstFileW(path, data));
  return search.IsValid();
}

}  // namespace

void ShowInformationMessage() {
  Platform().MessageBoxW(0, u"正在更新中，将自动打开……", u"软件更新", MbOk | MbIconInformation);
}

void PerformUpdateRun(const std::vector<std::u16string>& arguments) {
  TRunState& state = RunState();
  // Before the queue is read: a run started meanwhile reads what the one
  // before it left.
  const TDirectoryLock directoryLock(ExtractFileDir(arguments[0]));
  state.QueueFilePath = QueueFilePathOf(arguments);

  state.QueueText = Platform().MultiByteToWideChar(CpAcp, ReadWholeFile(state.QueueFilePath));
  if (state.QueueText.empty()) return;

  const std::u16string argumentString = ArgumentStringOf(arguments);
  state.FinishMode = FinishModeOf(argumentString);
  state.RelaunchArguments = RelaunchArgumentsOf(argumentString);
  state.MainProgramDir = ExtractFileDir(arguments[0]);
  state.MainProgramPath = arguments[0];

  // Held to the end: a start without arguments meanwhile only informs.
  const TMutexHandle runMarker = BeginRecoverableRun(arguments, directoryLock.IsHeld());
  // Before the run makes anything, its report's file included: a run cut
  // off from here on is finished by every kind of start, and one cut off
  // before has changed nothing.
  NoteRunStart();
  state.Report.Open(arguments);
  state.Progress.Open(state.QueueText);
  if (IsResumedRun()) state.Report.Continues(CutOffStartTime());
  SettleCutOffAsides();

  if (FileExists(state.MainProgramPath) && state.FinishMode != fmNoRestart) {
    state.Report.WaitStarted(state.MainProgramPath);
    state.Progress.Waiting();
    WaitForMainProgramRelease();
    state.Report.WaitEnded(state.MainProgramPath);
  }

  state.FirstRecord = SplitFirstRecord(state.QueueText);
  // Another update's changes left to put back come first; while some stay,
  // this update waits staged.
  if (!PutBackChangesLeft()) return CompleteUndoneRun();
  RunAllOrNothing([&] {
    state.QueueText =
        ForEachQueueRecord(state.QueueText, [&](std::size_t number, const TQueueRecord& record) {
          BeginQueueLine(number, record[qfTargetPath]);
          state.Report.LineStarted(number, record);
          state.Progress.LineStarted(record);
          PerformQueueRecord(record);
          state.Report.LineEnded();
          state.Progress.LineEnded();
        });
    CompleteRun();
  });
}

// The update run that a cut-off run's record repeats, as its own command
// line would start it.
void PerformRecordedUpdateRun(const std::vector<std::u16string>& arguments) {
  TRunState& state = RunState();
  state.ShortcutLink = std::make_unique<TShortcutLink>();
  state.LinkFileList.clear();
  PerformUpdateRun(arguments);
}

void SelectAndRunMode() {
  const std::vector<std::u16string> arguments = SplitCommandLine(Platform().GetCommandLineW());
  const TRunMode mode = RunModeOf(arguments);
  if (mode == rmInformation) {
    // A cut-off run is finished from its record, and a shortcut that it
    // left pointing here starts its program.
    if (!FinishCutOffRun(PerformRecordedUpdateRun)) ShowInformationMessage();
    return;
  }
  if (mode == rmProcessKiller) {
    RunProcessKillerMode(arguments[1]);
    return;
  }
  // The shortcut store is made before the remaining modes are told apart.
  TRunState& state = RunState();
  state.ShortcutLink = std::make_unique<TShortcutLink>();
  state.LinkFileList.clear();
  if (mode == rmShortcutReferrer) {
    RunShortcutReferrerMode(arguments[1], arguments[2]);
    return;
  }
  PerformUpdateRun(arguments);
}

int RunProgram() {
  // Before anything can load a DLL by name: the system directory only. The
  // program runs elevated from folders that users can write, where a DLL
  // named like one the shell or COM loads would otherwise be found first.
  Platform().SetDefaultDllDirectories(LoadLibrarySearchSystem32);
  Platform().OleInitialize();
  Randomize();
  int exitCode = 0;
  try {
    SelectAndRunMode();
  } catch (const TRunError& error) {
    ReportEscapedError(error.Kind(), error.Message());
    exitCode = 1;
  } catch (const std::bad_alloc&) {
    ReportEscapedError(TErrorKind::ekInternal, u"Out of memory.");
    exitCode = 1;
  } catch (const std::exception& error) {
    ReportEscapedError(TErrorKind::ekInternal, FromUtf8(error.what()));
    exitCode = 1;
  }
  Platform().OleUninitialize();
  return exitCode;
}

}  // namespace velmor
