// A stand-in main program: logs how it was started ("<exe>.log", "<exe>.show"),
// then runs until "<exe>.stop" appears (or 60 s have passed), holding its
// own image the way a real application does.
#include "tests/helpers/helper_support.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const std::wstring exe = velmor::helpers::ExePath();
  velmor::helpers::LogStart(exe);
  velmor::helpers::RunUntilStopped(exe, 60000);
  return 0;
}
