// The bare loop the updater is measured against: the same MoveFileExW and
// SetFileAttributesW calls a queue of plain replacements makes, and nothing
// else. Usage: bare_replace DIRECTORY COUNT, for DIRECTORY\f<i>.dll.uTMP.
#include <windows.h>
#include <shellapi.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc < 3) return 2;
  const std::wstring dir = argv[1];
  const int count = _wtoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    const std::wstring target = dir + L"\\f" + std::to_wstring(i) + L".dll";
    if (MoveFileExW((target + L".uTMP").c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
      SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_ARCHIVE);
  }
  return 0;
}
