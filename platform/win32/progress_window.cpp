#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: the common controls' header relies on its types.
#include <commctrl.h>

#include <algorithm>
#include <string>

#include "platform/win32/progress_window.h"

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

namespace velmor {

namespace {

constexpr wchar_t ClassName[] = L"VelmorProgressWindow";
constexpr UINT_PTR RedrawTimer = 1;
constexpr UINT RedrawMilliseconds = 50;
// How long the run waits for the window's thread to end when it closes it.
constexpr DWORD EndWaitMilliseconds = 5000;

std::wstring Wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

struct THandleCloser {
  void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using TOwnedHandle = std::unique_ptr<void, THandleCloser>;

struct TFontDeleter {
  void operator()(HFONT font) const { ::DeleteObject(font); }
};
using TOwnedFont = std::unique_ptr<std::remove_pointer_t<HFONT>, TFontDeleter>;

struct TLibraryFreer {
  void operator()(HMODULE module) const { ::FreeLibrary(module); }
};
using TOwnedLibrary = std::unique_ptr<std::remove_pointer_t<HMODULE>, TLibraryFreer>;

// A function the system may lack (the per-monitor DPI calls came with
// Windows 10), looked up in a DLL the process has loaded already.
template <typename TFunction>
TFunction SystemFunction(const wchar_t* dll, const char* name) {
  const HMODULE module = ::GetModuleHandleW(dll);
  if (!module) return nullptr;
  return reinterpret_cast<TFunction>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

// The common controls of version 6 for this thread, from the program's own
// manifest resource; nothing when the module carries none.
class TControlsContext {
 public:
  TControlsContext() {
    wchar_t path[MAX_PATH] = {};
    const HMODULE module = ::GetModuleHandleW(nullptr);
    if (::GetModuleFileNameW(module, path, MAX_PATH) == 0 ||
        !::FindResourceW(module, MAKEINTRESOURCEW(ControlsManifestResource), RT_MANIFEST))
      return;
    ACTCTXW request{};
    request.cbSize = sizeof request;
    request.dwFlags = ACTCTX_FLAG_HMODULE_VALID | ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = path;
    request.hModule = module;
    request.lpResourceName = MAKEINTRESOURCEW(ControlsManifestResource);
    Context = ::CreateActCtxW(&request);
    if (Context != INVALID_HANDLE_VALUE && !::ActivateActCtx(Context, &Cookie)) Cookie = 0;
  }
  ~TControlsContext() {
    if (Cookie) ::DeactivateActCtx(0, Cookie);
    if (Context != INVALID_HANDLE_VALUE) ::ReleaseActCtx(Context);
  }
  TControlsContext(const TControlsContext&) = delete;
  TControlsContext& operator=(const TControlsContext&) = delete;

 private:
  HANDLE Context = INVALID_HANDLE_VALUE;
  ULONG_PTR Cookie = 0;
};

// What the run tells the window, read by the window's thread at its redraws.
struct TShared {
  std::wstring Title;
  DWORD ShowAfter = 0;
  TOwnedHandle Closing{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  SRWLOCK Lock = SRWLOCK_INIT;
  std::wstring Step;
  uint32_t Position = 0;
  bool bChanged = false;
};

// The window's own state, on its thread.
class TWindow {
 public:
  explicit TWindow(TShared& shared) : Shared(shared) {}

  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* self = static_cast<TWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<TWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    return self ? self->Handle(window, message, wParam, lParam)
                : ::DefWindowProcW(window, message, wParam, lParam);
  }

 private:
  LRESULT Handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
      case WM_CREATE: Create(window); return 0;
      case WM_TIMER: Refresh(); return 0;
      case WM_DESTROY: ::KillTimer(window, RedrawTimer); return 0;
      // An update stopped half-way is the worst outcome: closing only hides.
      case WM_CLOSE: ::ShowWindow(window, SW_HIDE); return 0;
      case WM_MOUSEACTIVATE: return MA_NOACTIVATE;
      case WM_DPICHANGED: {
        const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
        Layout(window, HIWORD(wParam), suggested);
        return 0;
      }
      default: return ::DefWindowProcW(window, message, wParam, lParam);
    }
  }

  void Create(HWND window) {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    // The title again, in bold: the caption alone is easy to miss.
    Heading = ::CreateWindowExW(0, L"STATIC", Shared.Title.c_str(),
                                WS_CHILD | WS_VISIBLE | SS_LEFT | SS_ENDELLIPSIS | SS_NOPREFIX, 0,
                                0, 0, 0, window, nullptr, instance, nullptr);
    Text = ::CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_LEFT | SS_ENDELLIPSIS, 0,
                             0, 0, 0, window, nullptr, instance, nullptr);
    Bar = ::CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, window,
                            nullptr, instance, nullptr);
    ::SendMessageW(Bar, PBM_SETRANGE32, 0, static_cast<LPARAM>(ProgressRange));
    Layout(window, DpiOf(window), nullptr);
    Refresh();
    ::SetTimer(window, RedrawTimer, RedrawMilliseconds, nullptr);
  }

  static UINT DpiOf(HWND window) {
    using TGetDpiForWindow = UINT(WINAPI*)(HWND);
    static const auto getDpi = SystemFunction<TGetDpiForWindow>(L"user32.dll", "GetDpiForWindow");
    if (getDpi) return getDpi(window);
    const HDC screen = ::GetDC(nullptr);
    const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
    ::ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
  }

  // The system's message font at this DPI, in bold for the heading.
  static TOwnedFont MessageFont(UINT dpi, bool bBold) {
    using TForDpi = BOOL(WINAPI*)(UINT, UINT, PVOID, UINT, UINT);
    static const auto forDpi = SystemFunction<TForDpi>(L"user32.dll", "SystemParametersInfoForDpi");
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    const bool bFound =
        forDpi ? forDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi) != FALSE
               : ::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    if (!bFound) return nullptr;  // the controls keep the system font
    if (bBold) metrics.lfMessageFont.lfWeight = FW_BOLD;
    return TOwnedFont(::CreateFontIndirectW(&metrics.lfMessageFont));
  }

  static int LineHeight(HWND window, HFONT font) {
    const HDC dc = ::GetDC(window);
    const HGDIOBJ before =
        ::SelectObject(dc, font ? static_cast<HGDIOBJ>(font) : ::GetStockObject(SYSTEM_FONT));
    TEXTMETRICW metrics{};
    ::GetTextMetricsW(dc, &metrics);
    ::SelectObject(dc, before);
    ::ReleaseDC(window, dc);
    return metrics.tmHeight;
  }

  // Sizes in units of 1/96 inch, scaled to the window's DPI; placed in the
  // bottom right corner of the work area, clear of the centred boxes, unless
  // the system suggests a place after a DPI change.
  void Layout(HWND window, UINT dpi, const RECT* suggested) {
    const auto px = [dpi](int units) { return ::MulDiv(units, static_cast<int>(dpi), 96); };
    Font = MessageFont(dpi, false);
    HeadingFont = MessageFont(dpi, true);
    ::SendMessageW(Heading, WM_SETFONT, reinterpret_cast<WPARAM>(HeadingFont.get()), TRUE);
    ::SendMessageW(Text, WM_SETFONT, reinterpret_cast<WPARAM>(Font.get()), TRUE);
    const int margin = px(14), gap = px(8), width = px(380), barHeight = px(16);
    const int line = LineHeight(window, Font.get());
    const int inner = width - 2 * margin;
    ::MoveWindow(Heading, margin, margin, inner, line, TRUE);
    ::MoveWindow(Text, margin, margin + line + gap, inner, line, TRUE);
    const int barTop = margin + 2 * (line + gap);
    ::MoveWindow(Bar, margin, barTop, inner, barHeight, TRUE);
    const int height = barTop + barHeight + margin;

    RECT frame{0, 0, width, height};
    const DWORD style = static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_STYLE));
    const DWORD exStyle = static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_EXSTYLE));
    using TAdjustForDpi = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    static const auto adjust =
        SystemFunction<TAdjustForDpi>(L"user32.dll", "AdjustWindowRectExForDpi");
    if (adjust)
      adjust(&frame, style, FALSE, exStyle, dpi);
    else
      ::AdjustWindowRectEx(&frame, style, FALSE, exStyle);
    const int frameWidth = frame.right - frame.left, frameHeight = frame.bottom - frame.top;
    int x = 0, y = 0;
    if (suggested) {
      x = suggested->left;
      y = suggested->top;
    } else {
      RECT work{};
      ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
      x = std::max(work.left, work.right - frameWidth - px(16));
      y = std::max(work.top, work.bottom - frameHeight - px(16));
    }
    ::SetWindowPos(window, HWND_TOPMOST, x, y, frameWidth, frameHeight, SWP_NOACTIVATE);
  }

  void Refresh() {
    std::wstring step;
    uint32_t position = 0;
    ::AcquireSRWLockExclusive(&Shared.Lock);
    const bool bChanged = Shared.bChanged;
    if (bChanged) {
      step = Shared.Step;
      position = Shared.Position;
      Shared.bChanged = false;
    }
    ::ReleaseSRWLockExclusive(&Shared.Lock);
    if (!bChanged) return;
    if (step != ShownStep) {
      ::SetWindowTextW(Text, step.c_str());
      ShownStep = std::move(step);
    }
    ::SendMessageW(Bar, PBM_SETPOS, position, 0);
  }

  TShared& Shared;
  HWND Heading = nullptr, Text = nullptr, Bar = nullptr;
  TOwnedFont Font, HeadingFont;
  std::wstring ShownStep;
};

// The common controls, loaded from the system directory alone.
TOwnedLibrary LoadCommonControls() {
  TOwnedLibrary library(::LoadLibraryExW(L"comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!library) return library;
  using TInit = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
  const auto init = reinterpret_cast<TInit>(
      reinterpret_cast<void (*)()>(::GetProcAddress(library.get(), "InitCommonControlsEx")));
  const INITCOMMONCONTROLSEX classes{sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS};
  if (!init || !init(&classes)) library.reset();
  return library;
}

void RunWindow(TShared& shared) {
  const HANDLE closing = shared.Closing.get();
  // A run that ends within the delay never loads or shows anything.
  if (::WaitForSingleObject(closing, shared.ShowAfter) != WAIT_TIMEOUT) return;
  const TControlsContext context;
  const TOwnedLibrary controls = LoadCommonControls();
  if (!controls) return;
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = TWindow::Procedure;
  windowClass.hInstance = instance;
  windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = ClassName;
  if (!::RegisterClassExW(&windowClass) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return;
  TWindow state(shared);
  const HWND window = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_NOACTIVATE, ClassName,
                                        shared.Title.c_str(), WS_POPUP | WS_CAPTION | WS_SYSMENU, 0,
                                        0, 0, 0, nullptr, nullptr, instance, &state);
  if (!window) return;
  ::ShowWindow(window, SW_SHOWNOACTIVATE);
  for (;;) {
    const DWORD woken =
        ::MsgWaitForMultipleObjectsEx(1, &closing, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woken != WAIT_OBJECT_0 + 1) break;  // closing, or the wait failed
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
  ::DestroyWindow(window);
}

DWORD WINAPI WindowThread(void* parameter) {
  const std::unique_ptr<std::shared_ptr<TShared>> shared(
      static_cast<std::shared_ptr<TShared>*>(parameter));
  RunWindow(**shared);
  return 0;
}

class TWin32ProgressWindow : public TProgressWindow {
 public:
  TWin32ProgressWindow(std::shared_ptr<TShared> shared, TOwnedHandle thread)
      : Shared(std::move(shared)), Thread(std::move(thread)) {}
  // The window is gone when this returns, unless its thread hangs: then the
  // run goes on without it after a while.
  ~TWin32ProgressWindow() override {
    ::SetEvent(Shared->Closing.get());
    ::WaitForSingleObject(Thread.get(), EndWaitMilliseconds);
  }
  TWin32ProgressWindow(const TWin32ProgressWindow&) = delete;
  TWin32ProgressWindow& operator=(const TWin32ProgressWindow&) = delete;

  void Update(const std::u16string& step, uint32_t position) override {
    ::AcquireSRWLockExclusive(&Shared->Lock);
    if (Shared->Step.size() != step.size() ||
        !std::equal(step.begin(), step.end(), Shared->Step.begin()))
      Shared->Step.assign(step.begin(), step.end());
    Shared->Position = position;
    Shared->bChanged = true;
    ::ReleaseSRWLockExclusive(&Shared->Lock);
  }

 private:
  std::shared_ptr<TShared> Shared;  // shared with the thread, which may outlive this
  TOwnedHandle Thread;
};

}  // namespace

std::unique_ptr<TProgressWindow> MakeProgressWindow(const std::u16string& title,
                                                    uint32_t showAfterMilliseconds) {
  auto shared = std::make_shared<TShared>();
  if (!shared->Closing) return nullptr;
  shared->Title = Wide(title);
  shared->ShowAfter = showAfterMilliseconds;
  auto parameter = std::make_unique<std::shared_ptr<TShared>>(shared);
  TOwnedHandle thread(::CreateThread(nullptr, 0, WindowThread, parameter.get(), 0, nullptr));
  if (!thread) return nullptr;
  parameter.release();  // the thread's now
  return std::make_unique<TWin32ProgressWindow>(std::move(shared), std::move(thread));
}

}  // namespace velmor
