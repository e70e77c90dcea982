// The Windows entry point: binds the real platform and runs the program.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "app/program.h"
#include "platform/win32/win32_platform.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  velmor::SetPlatform(&velmor::Win32Platform());
  return velmor::RunProgram();
}
