// A stand-in main program: logs how it was started ("<exe>.log", "<exe>.show"),
// then runs until "<exe>.stop" appears (or 60 s have passed), holding its
// own image the way a real application does. With "<exe>.window" holding a
// title (UTF-8), it first notes in "<exe>.windows" whether a window of that
// title exists as it starts: "present" or "absent".
#include "tests/helpers/helper_support.h"

namespace {

void NoteWindow(const std::wstring& exe) {
  const std::string title = velmor::helpers::ReadAll(exe + L".window");
  if (title.empty()) return;
  std::wstring wide(title.size(), L'\0');
  wide.resize(static_cast<std::size_t>(
      MultiByteToWideChar(CP_UTF8, 0, title.data(), static_cast<int>(title.size()), wide.data(),
                          static_cast<int>(wide.size()))));
  velmor::helpers::AppendLine(exe + L".windows",
                              FindWindowW(nullptr, wide.c_str()) ? L"present" : L"absent");
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const std::wstring exe = velmor::helpers::ExePath();
  NoteWindow(exe);
  velmor::helpers::LogStart(exe);
  velmor::helpers::RunUntilStopped(exe, 60000);
  return 0;
}
