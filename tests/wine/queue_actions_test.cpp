// Queue actions with the real executable: replacements, kills, installers,
// the sweep, the process killer, and the fault decisions.
#include <gtest/gtest.h>

#include "tests/wine/scenario.h"

namespace velmor::wine {
namespace {

std::string A(const std::wstring& path) { return WideToUtf8(path); }  // ASCII paths
std::wstring Q(const std::wstring& text) { return L"\"" + text + L"\""; }

const std::string NewVersion = "\r\nNEW VERSION";  // appended to a program, it still runs

// The size test comes first because the subtraction is unsigned: with a text shorter than the tail
// it would wrap around and compare() would throw.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(QueueActions, TypicalRunWaitsReplacesInstallsAndRelaunches) {
  TScenario s(L"typical_run");
  std::wstring main = s.Helper(L"standin_main", L"App\\main.exe");
  s.File(L"App\\main.exe.uTMP", ReadBytes(HelperPath(L"standin_main")) + NewVersion);
  s.File(L"App\\core.dll", "old core");
  s.File(L"App\\core.dll.uTMP", "new core");
  s.File(L"App\\setup.exe.uTMP", ReadBytes(HelperPath(L"standin_installer")));
  std::wstring setup = s.Path(L"App\\setup.exe");
  s.File(L"queue.txt", A(main) + "|0|mainexe|restart\r\n" + A(s.Path(L"App\\core.dll")) + "\r\n" +
                           A(setup) + "|2|nodelete\r\n");
  TProcess running = s.StartHelper(main);
  TProcess updater = s.StartUpdater(Q(main) + L" 0 " + Q(s.Path(L"queue.txt")));
  Sleep(1000);
  EXPECT_TRUE(updater.IsRunning());
  TScenario::Stop(main);
  EXPECT_EQ(updater.Wait(30000), 0u);
  EXPECT_TRUE(EndsWith(ReadBytes(main), NewVersion));
  EXPECT_EQ(ReadBytes(s.Path(L"App\\core.dll")), "new core");
  EXPECT_EQ(LogLines(setup),
            (std::vector<std::string>{A(Q(setup) + L" " + Q(main)), "done"}));
  EXPECT_EQ(ReadBytes(setup + L".show"), "0\n");  // SW_HIDE
  EXPECT_TRUE(Exists(setup));
  EXPECT_FALSE(Exists(s.Path(L"App\\main.exe.uTMP")));
  for (int i = 0; i < 100 && LogLines(main).size() < 2; ++i) Sleep(50);
  EXPECT_EQ(LogLines(main).size(), 2u);  // started again
  EXPECT_EQ(Attributes(main), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
}

TEST(QueueActions, KillThenReplaceStopsTheRunningProgramFirst) {
  TScenario s(L"kill_then_replace");
  std::wstring tool = s.Helper(L"standin_main", L"bin\\tool.exe");
  s.File(L"bin\\tool.exe.uTMP", "new tool");
  // Windows refuses to overwrite or delete the image of a running process, so the program has to
  // be stopped before its file can be replaced in place.
  s.File(L"queue.txt", A(tool) + "|3|killexe\r\n");
  TProcess running = s.StartHelper(tool);
  EXPECT_EQ(s.RunUpdater(Q(s.Path(L"main.exe")) + L" 2 " + Q(s.Path(L"queue.txt"))), 0u);
  EXPECT_FALSE(running.IsRunning());
  EXPECT_EQ(ReadBytes(tool), "new tool");
}

TEST(QueueActions, InstallersRunHiddenWithTheirCommandLineAndAreWaitedFor) {
  TScenario s(L"installers");
  std::wstring main = s.Path(L"App\\main.exe");
  struct TCase {
    std::string Tail;  // what follows the path in the queue line
    std::string Args;  // what follows the quoted path on the command line
    bool bKept;
  } cases[] = {
      {"|2|nodeleteParam|/S /D=C:\\x", " /S /D=C:\\x", true},
      {"|2|nodelete", " \"" + A(main) + "\"", true},
      {"|2|rarsfxnodelete", " \"-d" + A(s.Path(L"App")) + "\"", true},
      {"|2|rarsfx", " \"-d" + A(s.Path(L"App")) + "\"", true},
      {"|2|setup", " \"" + A(main) + "\"", false},
  };
  int n = 0;
  for (const TCase& c : cases) {
    std::wstring setup = s.Path(L"inst\\setup" + std::to_wstring(++n) + L".exe");
    s.File(L"inst\\setup" + std::to_wstring(n) + L".exe.uTMP",
           ReadBytes(HelperPath(L"standin_installer")));
    s.File(L"inst\\setup" + std::to_wstring(n) + L".exe.ms", "700");
    s.File(L"queue.txt", A(setup) + c.Tail + "\r\n");
    EXPECT_EQ(s.RunUpdater(Q(main) + L" 2 " + Q(s.Path(L"queue.txt"))), 0u) << c.Tail;
    // "done" is logged at the end of the installer's work: the run waited for it.
    EXPECT_EQ(LogLines(setup), (std::vector<std::string>{A(Q(setup)) + c.Args, "done"}))
        << c.Tail;
    EXPECT_EQ(ReadBytes(setup + L".show"), "0\n") << c.Tail;
    for (int i = 0; i < 50 && Exists(setup) != c.bKept; ++i) Sleep(20);
    EXPECT_EQ(Exists(setup), c.bKept) << c.Tail;
  }
}

TEST(QueueActions, AnInstallerThatRemovesItsOwnFileEndsTheWait) {
  TScenario s(L"installer_self_delete");
  std::wstring setup = s.Path(L"setup.exe");
  s.File(L"setup.exe.uTMP", ReadBytes(HelperPath(L"standin_installer")));
  s.File(L"setup.exe.selfdelete", "");
  s.File(L"setup.exe.ms", "4000");
  s.File(L"queue.txt", A(setup) + "|2|nodelete\r\n");
  // The updater must return when the installer's file is gone, although the installer's process is
  // still at work.
  EXPECT_EQ(s.RunUpdater(Q(s.Path(L"App\\main.exe")) + L" 2 " + Q(s.Path(L"queue.txt"))), 0u);
  // The run went on while the installer still ran: it has not logged "done".
  EXPECT_EQ(LogLines(setup).size(), 1u);
  EXPECT_FALSE(Exists(setup));
  // The last line, which comes within 10 s, shows that the installer was left to finish and was
  // not stopped with the updater's run.
  for (int i = 0; i < 200 && LogLines(setup).size() < 2; ++i) Sleep(50);
  EXPECT_EQ(LogLines(setup).back(), "done");
}

TEST(QueueActions, SweepMovesLeftOversOfTheMainDirectoryOnly) {
  TScenario s(L"sweep");
  s.File(L"App\\notes.txt", "old notes");
  // The suffix is in capitals here and in the usual spelling elsewhere, so the sweep has to match
  // it without regard to case.
  s.File(L"App\\notes.txt.UTMP", "new notes");
  s.File(L"App\\sub\\deep.dll.uTMP", "deep");
  // The queue names no file, so whatever moves in this test is moved by the sweep.
  s.File(L"queue.txt", "\r\n");
  EXPECT_EQ(s.RunUpdater(Q(s.Path(L"App\\main.exe")) + L" 2 " + Q(s.Path(L"queue.txt"))), 0u);
  EXPECT_EQ(ReadBytes(s.Path(L"App\\notes.txt")), "new notes");
  EXPECT_FALSE(Exists(s.Path(L"App\\notes.txt.UTMP")));
  EXPECT_EQ(ReadBytes(s.Path(L"App\\sub\\deep.dll.uTMP")), "deep");
  EXPECT_FALSE(Exists(s.Path(L"App\\sub\\deep.dll")));
}

TEST(QueueActions, ProcessKillerStopsAProgramThatComesBack) {
  TScenario s(L"process_killer");
  std::wstring tool = s.Helper(L"standin_main", L"tool.exe");
  TProcess watchdog = Start(Q(HelperPath(L"respawner")) + L" " + Q(tool) + L" 3", s.Root());
  // The program has to be running before the killer starts, and its log is the sign of that.
  ASSERT_TRUE(WaitForFile(tool + L".log", 10000));
  // The directory is not the tool's and the name is in capitals: the match goes by file name
  // alone, without regard to case.
  EXPECT_EQ(s.RunUpdater(L"SpecifyKiller C:\\anywhere\\TOOL.EXE", 30000), 0u);
  EXPECT_EQ(watchdog.Wait(10000), 0u);  // all its restarts were used up
  // One first start and three restarts make four lines.
  EXPECT_EQ(LogLines(tool).size(), 4u);
}

TEST(QueueActions, AStagedFileHeldWithoutDeleteSharingNeverCostsTheInstalledFile) {
  TScenario s(L"held_staged");
  s.File(L"App\\lib.dll", "installed");
  s.File(L"App\\lib.dll.uTMP", "staged");
  // Without FILE_SHARE_DELETE, renaming or deleting the staged file fails with a sharing violation
  // for as long as this handle is open. Reading it is still allowed.
  HANDLE held = CreateFileW(s.Path(L"App\\lib.dll.uTMP").c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  s.File(L"queue.txt", A(s.Path(L"App\\lib.dll")) + "\r\n");  // the line, then the sweep, both fail
  EXPECT_EQ(s.RunUpdater(Q(s.Path(L"App\\main.exe")) + L" 2 " + Q(s.Path(L"queue.txt"))), 0u);
  // The handle stays open until the updater has exited, so that the queue line and the sweep both
  // meet the held file.
  CloseHandle(held);
  EXPECT_EQ(ReadBytes(s.Path(L"App\\lib.dll")), "installed");
  EXPECT_EQ(ReadBytes(s.Path(L"App\\lib.dll.uTMP")), "staged");
}

TEST(QueueActions, ALineNamingTheUpdatersOwnImageDoesNotEndTheRun) {
  TScenario s(L"own_image");
  // This file lies outside the main program's directory, where the sweep does not reach. It can be
  // moved by the third queue line alone, which proves that the run got past the two kill lines.
  s.File(L"out\\after.dll.uTMP", "after");
  s.File(L"queue.txt",
         "C:\\x\\VelmorUpdater.exe|5|onlykillexe\r\nC:\\x\\velmorupdater.exe|3|killexe\r\n" +
             A(s.Path(L"out\\after.dll")) + "\r\n");
  EXPECT_EQ(s.RunUpdater(Q(s.Path(L"App\\main.exe")) + L" 2 " + Q(s.Path(L"queue.txt"))), 0u);
  EXPECT_EQ(ReadBytes(s.Path(L"out\\after.dll")), "after");
}

}  // namespace
}  // namespace velmor::wine
