// A stand-in main program: logs how it was started ("<exe>.log", "<exe>.show"),
// then runs until "<exe>.stop" appears (or 60 s have passed), holding its
// own image the way a real application does.
#include "tests/helpers/helper_support.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const std::wstring exe = velmor::helpers::ExePath();
  const std::wstring stop = exe + L".stop";
  velmor::helpers::LogStart(exe);
  for (DWORD start = GetTickCount(); GetTickCount() - start < 60000; Sleep(5))
    if (GetFileAttributesW(stop.c_str()) != INVALID_FILE_ATTRIBUTES) break;
  return 0;
}
