// The next logon with the real executable: Wine has no UAC, so the updater
// writes the machine's RunOnce key, which wineboot -r runs (and waits for)
// as Windows does at the next logon.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/wine/scenario.h"

namespace velmor::wine {
namespace {

// Windows does not start a RunOnce command line of more than 260 characters
// ("Run and RunOnce Registry Keys", Microsoft docs; Wine starts it): a run
// whose own is longer is entered as the updater alone, whose start without
// arguments finishes it from its record.
TEST(NextLogon, ARunWhoseCommandLineIsTooLongForTheEntryIsFinishedByTheNextBoot) {
  TScenario s(L"next_boot_long");
  const std::wstring queue = std::wstring(200, L'q') + L"\\queue.txt";
  const std::map<std::wstring, std::wstring> before = RunOnceCommandLines();
  CutOffInItsInstaller(s, queue);
  std::map<std::wstring, std::wstring> added;
  for (const auto& [name, commandLine] : RunOnceCommandLines())
    if (!before.contains(name)) added[name] = commandLine;
  ASSERT_EQ(added.size(), 1u);
  const std::wstring& entry = added.begin()->second;
  EXPECT_LE(entry.size(), 260u) << WideToUtf8(entry);
  EXPECT_EQ(entry, L"\"" + UpdaterPath() + L"\"");
  EXPECT_EQ(Start(L"wineboot.exe -r", s.Root()).Wait(120000), 0u);
  EXPECT_EQ(ReadBytes(s.Path(L"App\\left.txt")), "new");
  EXPECT_FALSE(Exists(s.Path(L"App\\left.txt.uTMP")));
  EXPECT_FALSE(RunOnceCommandLines().contains(added.begin()->first));
  // The installer whose end was never noted runs again.
  EXPECT_EQ(LogLines(s.Path(L"App\\setup.exe")).size(), 4u);
}

}  // namespace
}  // namespace velmor::wine
