// Updating the updater: its own running file is never replaced, while a
// copy started from elsewhere replaces the installed one like any file.
#include <gtest/gtest.h>

#include "tests/wine/scenario.h"

namespace velmor::wine {
namespace {

std::wstring Q(const std::wstring& text) { return L"\"" + text + L"\""; }

TEST(UpdaterUpdate, OnlyACopyStartedElsewhereReplacesTheInstalledUpdater) {
  const std::string current = ReadBytes(UpdaterPath());
  const std::string next = current + "\r\nNEW UPDATER";
  struct TCase {
    const wchar_t* Running;
    bool bReplaced;
  } cases[] = {
      {L"App\\VelmorUpdater.exe", false},         // the installed updater itself
      {L"App\\update\\VelmorUpdater.exe", true},  // its copy in a subdirectory
  };
  for (const TCase& c : cases) {
    TScenario s(L"updater_update");
    const std::wstring installed = s.Path(L"App\\VelmorUpdater.exe");
    s.File(L"App\\VelmorUpdater.exe", current);
    s.File(L"App\\update\\VelmorUpdater.exe", current);
    s.File(L"App\\VelmorUpdater.exe.uTMP", next);
    s.File(L"queue.txt", WideToUtf8(installed) + "\r\n");
    EXPECT_EQ(Start(Q(s.Path(c.Running)) + L" " + Q(s.Path(L"App\\main.exe")) + L" 2 " +
                        Q(s.Path(L"queue.txt")),
                    s.Root())
                  .Wait(30000),
              0u);
    EXPECT_EQ(ReadBytes(installed) == next, c.bReplaced) << WideToUtf8(c.Running);
    EXPECT_EQ(Exists(installed + L".uTMP"), !c.bReplaced) << WideToUtf8(c.Running);
    WIN32_FIND_DATAW found;
    HANDLE aside = FindFirstFileW(s.Path(L"App\\*.uOLD*").c_str(), &found);
    EXPECT_EQ(aside, INVALID_HANDLE_VALUE) << "a step-aside file was left";
    if (aside != INVALID_HANDLE_VALUE) FindClose(aside);
  }
}

}  // namespace
}  // namespace velmor::wine
