// Queues in a double-byte ANSI code page with the real executable. Wine
// takes a process's code page from its locale: ctest runs these once more
// with LC_ALL=ja_JP.UTF-8 (code_page_932_under_wine), where the updater,
// started from here, has code page 932 too.
#include <gtest/gtest.h>

#include "tests/wine/scenario.h"
#include "velmor/update_queue.h"

namespace velmor::wine {
namespace {

std::wstring Q(const std::wstring& text) { return L"\"" + text + L"\""; }

// "ポ" is 83 7C in code page 932, and 7C alone is "|".
TEST(Scenario932, ALineWhoseTrailByteIsTheSeparatorIsReplacedAndTheRestSwept) {
  if (GetACP() != 932) {
    // The dedicated run asks for it; there a missing locale is a failure.
    ASSERT_EQ(GetEnvironmentVariableW(L"VELMOR_EXPECT_CP932", nullptr, 0), 0u)
        << "code page " << GetACP();
    GTEST_SKIP() << "needs LC_ALL=ja_JP.UTF-8";
  }
  TScenario s(L"cp932");
  ASSERT_TRUE(CreateDirectoryW(s.Path(L"\u30B5\u30DD\u30FC\u30C8").c_str(), nullptr));
  const std::wstring target = s.Path(L"\u30B5\u30DD\u30FC\u30C8\\x.dll");  // サポート
  s.File(L"\u30B5\u30DD\u30FC\u30C8\\x.dll", "old");
  s.File(L"\u30B5\u30DD\u30FC\u30C8\\x.dll.uTMP", "new");
  s.File(L"\u30DD.dat.uTMP", "swept");  // beside the main program, for the sweep
  const std::wstring main = s.Path(L"main.exe");
  queue::TUpdateQueue queue(main);
  queue.AddReplacement(target);
  queue.Write(s.Path(L"queue.txt"));
  ASSERT_NE(ReadBytes(s.Path(L"queue.txt")).find("\x83\x7C"), std::string::npos);
  EXPECT_EQ(s.RunUpdater(Q(main) + L" 2 " + Q(s.Path(L"queue.txt"))), 0u);
  EXPECT_EQ(ReadBytes(target), "new");
  EXPECT_FALSE(Exists(target + L".uTMP"));
  EXPECT_EQ(ReadBytes(s.Path(L"\u30DD.dat")), "swept");
  EXPECT_FALSE(Exists(s.Path(L"\u30DD.dat.uTMP")));
}

}  // namespace
}  // namespace velmor::wine
