// Under Xvfb: waits for a message box of the given process id (or of any
// process when it is 0), writes its caption and text (UTF-8, one line each)
// to the output file, and presses OK. Usage: box_reader OUT [PID] [TIMEOUT_MS]
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

struct TSearch {
  DWORD ProcessId = 0;
  HWND Found = nullptr;
};

BOOL CALLBACK Visit(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<TSearch*>(param);
  wchar_t cls[64] = {};
  GetClassNameW(hwnd, cls, 64);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (std::wstring(cls) == L"#32770" && IsWindowVisible(hwnd) &&
      (search->ProcessId == 0 || pid == search->ProcessId)) {
    search->Found = hwnd;
    return FALSE;
  }
  return TRUE;
}

std::string Utf8(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::wstring WindowText(HWND hwnd) {
  wchar_t buf[4096] = {};
  GetWindowTextW(hwnd, buf, 4096);
  return buf;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc < 2) return 2;
  TSearch search;
  search.ProcessId = argc > 2 ? wcstoul(argv[2], nullptr, 10) : 0;
  DWORD timeout = argc > 3 ? wcstoul(argv[3], nullptr, 10) : 20000;
  for (DWORD start = GetTickCount(); !search.Found && GetTickCount() - start < timeout; Sleep(20))
    EnumWindows(Visit, reinterpret_cast<LPARAM>(&search));
  if (!search.Found) return 1;
  Sleep(100);  // let the box finish painting its controls
  std::wstring caption = WindowText(search.Found);
  std::wstring text = WindowText(GetDlgItem(search.Found, 0xFFFF));
  bool icon = false;
  for (HWND child = GetWindow(search.Found, GW_CHILD); child;
       child = GetWindow(child, GW_HWNDNEXT)) {
    wchar_t cls[64] = {};
    GetClassNameW(child, cls, 64);
    // Wine keeps the icon control in every box; only one with an image shows one.
    if (std::wstring(cls) == L"Static" &&
        (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON && IsWindowVisible(child) &&
        SendMessageW(child, STM_GETICON, 0, 0) != 0)
      icon = true;
  }
  std::string out = Utf8(caption) + "\n" + Utf8(text) + "\n" + (icon ? "icon" : "no icon") + "\n";
  HANDLE h = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(h, out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
  CloseHandle(h);
  // OK, or the single button of a box that has no OK.
  HWND ok = GetDlgItem(search.Found, IDOK);
  if (ok)
    SendMessageW(ok, BM_CLICK, 0, 0);
  else
    PostMessageW(search.Found, WM_COMMAND, IDOK, 0);
  return 0;
}
