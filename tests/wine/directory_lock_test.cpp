// Two updaters at different levels on one application directory, with the
// real executables: the one not elevated waits for the elevated one's run
// to end before it starts its own.
#include <gtest/gtest.h>

#include <string>

#include "tests/wine/scenario.h"

namespace velmor::wine {
namespace {

std::wstring Q(const std::wstring& text) { return L"\"" + text + L"\""; }

TEST(DirectoryLock, AnUpdaterNotElevatedWaitsForTheElevatedRunOfItsDirectory) {
  TScenario s(L"lock_levels");
  const std::wstring main = s.Path(L"App\\main.exe");
  const std::wstring setup = s.Path(L"App\\setup.exe");
  s.File(L"App\\setup.exe.uTMP", ReadBytes(HelperPath(L"standin_installer")));
  s.File(L"App\\setup.exe.ms", "3000");
  s.File(L"elevated.txt", WideToUtf8(setup) + "|2|nodelete\r\n");
  s.File(L"user.txt", "\r\n");  // nothing to do: without the lock it ends at once
  TProcess elevated = s.StartUpdater(Q(main) + L" 2 " + Q(s.Path(L"elevated.txt")));
  ASSERT_TRUE(WaitForFile(setup + L".log", 20000));
  TProcess user = StartUnelevated(Q(BuildDirectory() + L"\\VelmorUpdater-user.exe") + L" " +
                                      Q(main) + L" 2 " + Q(s.Path(L"user.txt")),
                                  s.Root());
  Sleep(1500);
  ASSERT_TRUE(elevated.IsRunning());
  EXPECT_TRUE(user.IsRunning()) << "the run not elevated did not wait";
  EXPECT_EQ(elevated.Wait(30000), 0u);
  EXPECT_EQ(user.Wait(30000), 0u);
}

}  // namespace
}  // namespace velmor::wine
