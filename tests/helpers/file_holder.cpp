// Holds a file open the way another program would, with a chosen share mode.
// Usage: file_holder PATH SHARE MS. Opens PATH for reading with SHARE (the
// FILE_SHARE_ bits, decimal), logs "holding" to "<exe>.log", and lets go
// after MS milliseconds or as soon as "<exe>.stop" appears.
#include <windows.h>
#include <shellapi.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc < 4) return 2;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, wcstoul(argv[2], nullptr, 10), nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  wchar_t exe[32768];
  const std::wstring self(exe, GetModuleFileNameW(nullptr, exe, 32768));
  HANDLE log = CreateFileW((self + L".log").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(log, "holding\n", 8, &written, nullptr);
  CloseHandle(log);
  const DWORD holdMs = wcstoul(argv[3], nullptr, 10);
  const std::wstring stop = self + L".stop";
  for (DWORD start = GetTickCount(); GetTickCount() - start < holdMs; Sleep(5))
    if (GetFileAttributesW(stop.c_str()) != INVALID_FILE_ATTRIBUTES) break;
  CloseHandle(file);
  return 0;
}
