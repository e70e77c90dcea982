// Makes or reads a shortcut for scripts that have no shell of their own.
// Usage: link_tool create LINK TARGET ARGUMENTS DESCRIPTION
//        link_tool show LINK OUTFILE   (target, arguments, description; UTF-8 lines)
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include "tests/helpers/helper_support.h"

// Creates or dumps one shell link through two COM interfaces of the same object: IShellLinkW holds
// the fields and IPersistFile moves them to and from disk. Creating sets the fields and then
// saves; showing loads first and then copies the fields out through AppendLine. The exit code is 2
// for too few arguments, 0 on success and 1 for the rest, an unknown verb included.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc < 4) return 2;
  const std::wstring verb = argv[1];
  CoInitialize(nullptr);
  IShellLinkW* link = nullptr;
  IPersistFile* file = nullptr;
  int result = 1;
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(&link))) &&
      SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    // argc counts the program's own name, so create with its four values makes 6.
    if (verb == L"create" && argc >= 6) {
      link->SetPath(argv[3]);
      link->SetArguments(argv[4]);
      link->SetDescription(argv[5]);
      result = SUCCEEDED(file->Save(argv[2], TRUE)) ? 0 : 1;
    } else if (verb == L"show" && SUCCEEDED(file->Load(argv[2], STGM_READ))) {
      wchar_t target[MAX_PATH] = {}, arguments[1024] = {}, description[1024] = {};
      link->GetPath(target, MAX_PATH, nullptr, SLGP_UNCPRIORITY);
      link->GetArguments(arguments, 1024);
      link->GetDescription(description, 1024);
      // AppendLine only ever adds to a file, so an earlier output has to go first for the three
      // lines to stand alone.
      DeleteFileW(argv[3]);
      velmor::helpers::AppendLine(argv[3], target);
      velmor::helpers::AppendLine(argv[3], arguments);
      velmor::helpers::AppendLine(argv[3], description);
      result = 0;
    }
  }
  if (file) file->Release();
  if (link) link->Release();
  CoUninitialize();
  return result;
}
