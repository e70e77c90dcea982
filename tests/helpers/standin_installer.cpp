// A stand-in installer: logs how it was started ("<exe>.log", "<exe>.show"),
// takes the number of milliseconds in "<exe>.ms" (default 300), and moves
// its own file away when "<exe>.selfdelete" exists.
#include "tests/helpers/helper_support.h"

namespace {

std::string ReadSmall(const std::wstring& file) {
  HANDLE h =
      CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  char buf[64] = {};
  DWORD n = 0;
  ReadFile(h, buf, sizeof buf - 1, &n, nullptr);
  CloseHandle(h);
  return std::string(buf, n);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace velmor::helpers;
  const std::wstring exe = ExePath();
  LogStart(exe);
  // An installer that removes its own file while it still runs: a running
  // image cannot be deleted, but it can be moved out of the way.
  if (GetFileAttributesW((exe + L".selfdelete").c_str()) != INVALID_FILE_ATTRIBUTES)
    MoveFileW(exe.c_str(), (exe + L".removed").c_str());
  std::string ms = ReadSmall(exe + L".ms");
  Sleep(ms.empty() ? 300 : static_cast<DWORD>(std::stoul(ms)));
  AppendLine(exe + L".log", L"done");
  return 0;
}
