// The demo application's update step, done the way an application does it,
// with velmor/update_queue.h: stages the downloaded files, writes the queue
// (with a report of the run beside the application's directory) and keeps
// the updater's arguments and working directory as the writer makes them
// (one line each); then starts the updater with exactly those, as
// StartUpdater would but as a child, and ends with its exit code.
// Usage: demo_update write DOWNLOADS APP QUEUE START_FILE
//        demo_update start UPDATER START_FILE
#include <windows.h>
// windows.h first: shellapi.h relies on its types.
#include <shellapi.h>

#include <string>

#include "helper_support.h"
#include "velmor/update_queue.h"

namespace {

using namespace velmor::queue;

int Write(const std::wstring& downloads, const std::wstring& app, const std::wstring& queuePath,
          const std::wstring& argumentsFile) {
  const std::wstring main = app + L"\\DemoApp.exe";
  TUpdateQueue queue(main);
  for (const wchar_t* file : {L"DemoApp.exe", L"engine.dll", L"setup.exe", L"plugins\\helper.exe"})
    queue.Stage(downloads + L"\\" + file, app + L"\\" + file);
  queue.AddMainProgram({/*bKeepLinks*/ true, /*bSetsFinishMode*/ true, TFinishMode::fmRestart});
  queue.AddReplacement(app + L"\\engine.dll");
  queue.AddInstaller(app + L"\\setup.exe", TInstallerKind::ikInstallerKept);
  queue.AddKill(app + L"\\plugins\\helper.exe");
  queue.SetReport(app.substr(0, app.find_last_of(L'\\')) + L"\\update-report.txt");
  queue.Write(queuePath);
  DeleteFileW(argumentsFile.c_str());
  velmor::helpers::AppendLine(
      argumentsFile,
      queue.UpdaterArguments(queuePath, TFinishMode::fmRestart, L"--updated --from demo"));
  velmor::helpers::AppendLine(argumentsFile, queue.DefaultWorkingDirectory());
  return 0;
}

std::wstring FromUtf8(const std::string& text) {
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

int StartUpdater(const std::wstring& updater, const std::wstring& startFile) {
  const std::string lines = velmor::helpers::ReadAll(startFile);
  const std::size_t end = lines.find('\n');
  if (end == std::string::npos) return 100;
  std::wstring line = L"\"" + updater + L"\" " + FromUtf8(lines.substr(0, end));
  const std::wstring directory =
      FromUtf8(lines.substr(end + 1, lines.find('\n', end + 1) - end - 1));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, directory.c_str(),
                      &startup, &process))
    return 100;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 100;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const std::wstring verb = argc > 1 ? argv[1] : L"";
  int result = 2;
  try {
    if (verb == L"write" && argc == 6) result = Write(argv[2], argv[3], argv[4], argv[5]);
    if (verb == L"start" && argc == 4) result = StartUpdater(argv[2], argv[3]);
  } catch (const TUpdateQueueError& error) {
    const std::string what = error.what();
    velmor::helpers::AppendLine(std::wstring(argv[argc - 1]) + L".error",
                                std::wstring(what.begin(), what.end()));
    result = 1;
  }
  LocalFree(argv);
  return result;
}
