// Holds a file open the way another program would, with a chosen share mode.
// Usage: file_holder PATH SHARE MS. Opens PATH for reading with SHARE (the
// FILE_SHARE_ bits, decimal), logs "holding" to "<exe>.log", and lets go
// after MS milliseconds or as soon as "<exe>.stop" appears.
#include "tests/helpers/helper_support.h"
// windows.h (through the support header) first: shellapi.h relies on it.
#include <shellapi.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc < 4) return 2;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, wcstoul(argv[2], nullptr, 10), nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  const std::wstring self = velmor::helpers::ExePath();
  velmor::helpers::AppendLine(self + L".log", L"holding");
  velmor::helpers::RunUntilStopped(self, wcstoul(argv[3], nullptr, 10));
  CloseHandle(file);
  return 0;
}
