// The progress window with the real executable: a run that lasts a few
// seconds shows a top-level window of the updater's process with the
// queue's title, the step in words and a progress bar, which closing only
// hides and which is gone before the relaunched program starts. A picture
// of it is kept beside the test's output (progress-window.png).
#include "tests/wine/scenario.h"
// scenario.h brings windows.h, which the common controls' header needs first.
#include <commctrl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace velmor::wine {
namespace {

constexpr wchar_t Title[] = L"Velmor Editor";

struct TFound {
  DWORD ProcessId = 0;
  HWND Window = nullptr;
};

BOOL CALLBACK FindTitled(HWND window, LPARAM parameter) {
  auto* found = reinterpret_cast<TFound*>(parameter);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  wchar_t text[64] = {};
  GetWindowTextW(window, text, 64);
  if (owner != found->ProcessId || std::wstring(text) != Title) return TRUE;
  found->Window = window;
  return FALSE;
}

// The visible top-level window of that process with the title, or null.
HWND WaitForWindow(DWORD processId, DWORD timeoutMs) {
  for (DWORD start = GetTickCount(); GetTickCount() - start < timeoutMs; Sleep(20)) {
    TFound found{processId};
    EnumWindows(FindTitled, reinterpret_cast<LPARAM>(&found));
    if (found.Window && IsWindowVisible(found.Window)) return found.Window;
  }
  return nullptr;
}

// A control's text, asked across the process boundary.
std::wstring TextOf(HWND control) {
  wchar_t text[256] = {};
  DWORD_PTR copied = 0;
  SendMessageTimeoutW(control, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(text), SMTO_BLOCK, 2000,
                      &copied);
  return text;
}

bool WaitForStep(HWND text, const std::wstring& step, DWORD timeoutMs) {
  for (DWORD start = GetTickCount(); GetTickCount() - start < timeoutMs; Sleep(20))
    if (TextOf(text) == step) return true;
  return false;
}

void PutBigEndian(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void PutChunk(std::string& out, const char* type, const std::string& data) {
  PutBigEndian(out, static_cast<uint32_t>(data.size()));
  const std::string body = type + data;
  out += body;
  PutBigEndian(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                static_cast<uInt>(body.size()))));
}

// The screen under the window's rectangle, as a PNG file (RGB, 8 bits).
void SaveScreenshot(HWND window, const std::wstring& path) {
  RECT rect{};
  ASSERT_TRUE(GetWindowRect(window, &rect));
  const int width = rect.right - rect.left, height = rect.bottom - rect.top;
  ASSERT_GT(width, 0);
  ASSERT_GT(height, 0);
  BITMAPINFO info{};
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB};
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(bitmap, nullptr);
  HGDIOBJ before = SelectObject(memory, bitmap);
  EXPECT_TRUE(BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY));
  std::string raw;
  const auto* pixels = static_cast<const uint8_t*>(bits);
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // no filter
    for (int x = 0; x < width; ++x) {
      const uint8_t* bgra = pixels + (static_cast<std::size_t>(y) * width + x) * 4;
      raw += static_cast<char>(bgra[2]);
      raw += static_cast<char>(bgra[1]);
      raw += static_cast<char>(bgra[0]);
    }
  }
  SelectObject(memory, before);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);

  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                     reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size())),
            Z_OK);
  packed.resize(packedSize);
  std::string header;
  PutBigEndian(header, static_cast<uint32_t>(width));
  PutBigEndian(header, static_cast<uint32_t>(height));
  header +=
      std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  std::string png = "\x89PNG\r\n\x1a\n";
  PutChunk(png, "IHDR", header);
  PutChunk(png, "IDAT", packed);
  PutChunk(png, "IEND", "");
  WriteBytes(path, png);
}

TEST(ProgressWindowScenario, ALongRunShowsItsWindowUntilTheRelaunch) {
  TScenario s(L"progress_window");
  const std::wstring app = s.Path(L"App\\");
  const std::wstring main = s.Helper(L"standin_main", L"App\\main.exe");
  s.File(L"App\\main.exe.stop", "");  // the relaunched program ends at once
  s.File(L"App\\main.exe.window", WideToUtf8(Title));
  s.File(L"App\\core.dll.uTMP", "new core");
  s.Helper(L"standin_installer", L"App\\setup.exe.uTMP");
  s.File(L"App\\setup.exe.ms", "4000");
  s.File(L"queue.txt", WideToUtf8(app + L"core.dll\r\n" + app + L"setup.exe|2|nodelete\r\n" +
                                  Title + L"|6|progress\r\n"));
  TProcess updater = s.StartUpdater(L"\"" + main + L"\" 0 \"" + s.Path(L"queue.txt") + L"\"");

  // A fresh prefix may hold the first start of a program for about ten
  // seconds; the installer's four come after that.
  const HWND window = WaitForWindow(updater.Id(), 30000);
  ASSERT_NE(window, nullptr) << "no window titled " << WideToUtf8(Title);
  EXPECT_TRUE(GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_TRUE(GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_NOACTIVATE);
  EXPECT_EQ(GetParent(window), nullptr);
  const HWND bar = FindWindowExW(window, nullptr, PROGRESS_CLASSW, nullptr);
  ASSERT_NE(bar, nullptr) << "no progress bar in the window";
  const HWND heading = FindWindowExW(window, nullptr, L"Static", nullptr);
  ASSERT_NE(heading, nullptr);
  EXPECT_EQ(TextOf(heading), Title);
  const HWND text = FindWindowExW(window, heading, L"Static", nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(WaitForStep(text, L"Running setup.exe", 3000)) << WideToUtf8(TextOf(text));
  // Three lines and the finish: the replacement is done, the installer not.
  Sleep(150);  // a redraw or two
  const LRESULT position = SendMessageW(bar, PBM_GETPOS, 0, 0);
  EXPECT_GE(position, 2500);
  EXPECT_LT(position, 5000);
  SaveScreenshot(window, BuildDirectory() + L"\\progress-window.png");

  // Closing only hides it: the run goes on to its end.
  PostMessageW(window, WM_CLOSE, 0, 0);
  for (DWORD start = GetTickCount(); IsWindowVisible(window) && GetTickCount() - start < 2000;)
    Sleep(20);
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_TRUE(IsWindow(window));
  EXPECT_TRUE(updater.IsRunning());

  EXPECT_EQ(updater.Wait(60000), 0u);
  EXPECT_FALSE(IsWindow(window));
  ASSERT_TRUE(WaitForFile(app + L"main.exe.windows", 10000)) << "the program was not relaunched";
  EXPECT_EQ(ReadBytes(app + L"main.exe.windows"), "absent\n");
  EXPECT_EQ(ReadBytes(app + L"core.dll"), "new core");
  EXPECT_NE(ReadBytes(app + L"setup.exe.log").find("done"), std::string::npos);
}

}  // namespace
}  // namespace velmor::wine
