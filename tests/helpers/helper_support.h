// What the helper programs share: their own path and an append-only log.
#pragma once

#include <windows.h>

#include <string>

namespace velmor::helpers {

inline std::wstring ExePath() {
  static wchar_t path[32768];
  DWORD n = GetModuleFileNameW(nullptr, path, 32768);
  return std::wstring(path, n);
}

// Appends text and a newline, in UTF-8.
inline void AppendLine(const std::wstring& file, const std::wstring& text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string line(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), line.data(), n,
                      nullptr, nullptr);
  line += '\n';
  HANDLE h = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0,
                         nullptr);
  DWORD written = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(h);
}

// Logs how the program was started: the show command it was given (-1 for
// none) to "<exe>.show" and its command line to "<exe>.log".
inline void LogStart(const std::wstring& exe) {
  STARTUPINFOW startup{};
  GetStartupInfoW(&startup);
  AppendLine(exe + L".show",
             std::to_wstring((startup.dwFlags & STARTF_USESHOWWINDOW) ? startup.wShowWindow : -1));
  AppendLine(exe + L".log", GetCommandLineW());
}

// The whole file, read while others may keep it open in any way.
inline std::string ReadAll(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string out;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(h);
  return out;
}

// Returns once "<exe>.stop" appears or the time is up.
inline void RunUntilStopped(const std::wstring& exe, DWORD milliseconds) {
  const std::wstring stop = exe + L".stop";
  for (DWORD start = GetTickCount(); GetTickCount() - start < milliseconds; Sleep(5))
    if (GetFileAttributesW(stop.c_str()) != INVALID_FILE_ATTRIBUTES) return;
}

}  // namespace velmor::helpers
