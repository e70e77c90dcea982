// A stand-in for the desktop's shell: a window of its own made the desktop's
// shell window for as long as it runs, "<exe>.log" written once it is. Wine
// runs no shell window of its own.
#include "tests/helpers/helper_support.h"

// In user32, without a declaration in the SDK headers.
extern "C" __declspec(dllimport) BOOL WINAPI SetShellWindow(HWND window);

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const std::wstring exe = velmor::helpers::ExePath();
  HWND window = CreateWindowExW(0, L"STATIC", L"shell", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                nullptr, nullptr);
  if (window == nullptr || !SetShellWindow(window)) return 1;
  velmor::helpers::LogStart(exe);
  velmor::helpers::RunUntilStopped(exe, 60000);
  DestroyWindow(window);
  return 0;
}
