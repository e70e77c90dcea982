#include "app/program.h"

#include <new>

#include "app/command_line.h"
#include "app/queue/completion.h"
#include "app/queue/queue_actions.h"
#include "app/queue/queue_file.h"
#include "app/random.h"
#include "app/run_state.h"
#include "app/side_modes.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "services/waits/file_release.h"

namespace velmor {

namespace {

constexpr char16_t QueueFileName[] = u"VelmorQueue.txt";

void ShowErrorReport(TErrorKind kind, const std::u16string& message) {
  Platform().MessageBoxW(0, ErrorKindName(kind) + u": " + message, u"Application Error",
                         MbOk | MbIconError);
}

// The character before the argument string's final space decides.
int FinishModeOf(const std::u16string& argumentString) {
  char16_t last = argumentString.size() >= 2 ? argumentString[argumentString.size() - 2] : 0;
  return last == u'1' ? fmExternSetup : last == u'2' ? fmNoRestart : fmRestart;
}

std::u16string RelaunchArgumentsOf(const std::u16string& argumentString) {
  std::size_t plus = argumentString.find(u'+');
  if (plus == std::u16string::npos) return {};
  return argumentString.substr(plus + 1, argumentString.size() - 1 - (plus + 1));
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
  const bool bQueueArgument = arguments.size() == 3;
  state.QueueFilePath = bQueueArgument ? arguments[2] : GetTempDirectory() + QueueFileName;

  state.QueueText = Platform().MultiByteToWideChar(CpAcp, ReadWholeFile(state.QueueFilePath));
  if (state.QueueText.empty()) return;

  std::u16string argumentString;
  for (std::size_t i = 0; i < (bQueueArgument ? 2 : arguments.size()); ++i)
    argumentString += arguments[i] + u" ";
  state.FinishMode = FinishModeOf(argumentString);
  state.RelaunchArguments = RelaunchArgumentsOf(argumentString);
  state.MainProgramDir = ExtractFileDir(arguments[0]);
  state.MainProgramPath = arguments[0];

  if (FileExists(state.MainProgramPath) && state.FinishMode != fmNoRestart)
    WaitForMainProgramRelease();

  state.FirstRecord = SplitFirstRecord(state.QueueText);
  state.QueueText = ForEachQueueRecord(state.QueueText, PerformQueueRecord);
  CompleteRun();
}

void SelectAndRunMode() {
  const std::vector<std::u16string> arguments = SplitCommandLine(Platform().GetCommandLineW());
  if (arguments.empty()) {
    ShowInformationMessage();
    return;
  }
  if (arguments.size() == 2 && arguments[0] == u"SpecifyKiller") {
    RunProcessKillerMode(arguments[1]);
    return;
  }
  TRunState& state = RunState();
  state.ShortcutLink = std::make_unique<TShortcutLink>();
  state.LinkFileList.clear();
  if (arguments.size() == 3 && arguments[0] == u"referrer") {
    RunShortcutReferrerMode(arguments[1], arguments[2]);
    return;
  }
  PerformUpdateRun(arguments);
}

int RunProgram() {
  Platform().OleInitialize();
  Randomize();
  int exitCode = 0;
  try {
    SelectAndRunMode();
  } catch (const TRunError& error) {
    ShowErrorReport(error.Kind(), error.Message());
    exitCode = 1;
  } catch (const std::bad_alloc&) {
    ShowErrorReport(TErrorKind::ekInternal, u"Out of memory.");
    exitCode = 1;
  } catch (const std::exception& error) {
    ShowErrorReport(TErrorKind::ekInternal, FromUtf8(error.what()));
    exitCode = 1;
  }
  Platform().OleUninitialize();
  return exitCode;
}

}  // namespace velmor
