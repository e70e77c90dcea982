// A stand-in installer: appends its command line (UTF-8) to "<exe>.log" and
// its show command to "<exe>.show",
// takes the number of milliseconds in "<exe>.ms" (default 300), and deletes
// its own file when "<exe>.selfdelete" exists.
#include <windows.h>

#include <string>

namespace {

std::wstring ExePath() {
  wchar_t path[32768];
  DWORD n = GetModuleFileNameW(nullptr, path, 32768);
  return std::wstring(path, n);
}

std::string ReadSmall(const std::wstring& file) {
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  char buf[64] = {};
  DWORD n = 0;
  ReadFile(h, buf, sizeof buf - 1, &n, nullptr);
  CloseHandle(h);
  return std::string(buf, n);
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
  STARTUPINFOW startup{};
  GetStartupInfoW(&startup);
  // How it was asked to show itself: SW_HIDE for installers, SW_SHOWNORMAL for a relaunch.
  AppendLine(exe + L".show", std::to_wstring((startup.dwFlags & STARTF_USESHOWWINDOW) ? startup.wShowWindow : -1));
  AppendLine(exe + L".log", GetCommandLineW());
  std::string ms = ReadSmall(exe + L".ms");
  Sleep(ms.empty() ? 300 : static_cast<DWORD>(std::stoul(ms)));
  if (GetFileAttributesW((exe + L".selfdelete").c_str()) != INVALID_FILE_ATTRIBUTES) {
    // A running image cannot delete itself; a detached shell does it after.
    std::wstring cmd = L"cmd.exe /c ping -n 2 127.0.0.1 >nul & del \"" + exe + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
  }
  AppendLine(exe + L".log", L"done");
  return 0;
}
