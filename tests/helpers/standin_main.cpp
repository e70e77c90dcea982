// A stand-in main program: appends its command line (UTF-8) to "<exe>.log"
// and its show command to "<exe>.show",
// then runs until "<exe>.stop" appears (or 60 s have passed), holding its
// own image the way a real application does.
#include <windows.h>

#include <string>

namespace {

std::wstring ExePath() {
  wchar_t path[32768];
  DWORD n = GetModuleFileNameW(nullptr, path, 32768);
  return std::wstring(path, n);
}

void AppendLine(const std::wstring& file, const std::wstring& text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string line(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), line.data(), n, nullptr, nullptr);
  line += '\n';
  HANDLE h = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(h);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const std::wstring exe = ExePath();
  const std::wstring stop = exe + L".stop";
  STARTUPINFOW startup{};
  GetStartupInfoW(&startup);
  // How it was asked to show itself: SW_HIDE for installers, SW_SHOWNORMAL for a relaunch.
  AppendLine(exe + L".show", std::to_wstring((startup.dwFlags & STARTF_USESHOWWINDOW) ? startup.wShowWindow : -1));
  AppendLine(exe + L".log", GetCommandLineW());
  for (DWORD start = GetTickCount(); GetTickCount() - start < 60000; Sleep(5))
    if (GetFileAttributesW(stop.c_str()) != INVALID_FILE_ATTRIBUTES) break;
  return 0;
}
