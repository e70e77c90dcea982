// The update run's frame with the real executable: waiting, relaunching,
// ending early, the information box, and hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/native/archive_zip_builder.h"
#include "tests/native/report_lines.h"
#include "tests/wine/scenario.h"

namespace velmor::wine {
namespace {

std::string A(const std::wstring& path) { return WideToUtf8(path); }  // ASCII paths
std::wstring Q(const std::wstring& text) { return L"\"" + text + L"\""; }

TEST(UpdateRun, WaitsForTheRunningMainProgramThenRelaunchesItWithItsArguments) {
  TScenario s(L"wait_relaunch");
  std::wstring main = s.Helper(L"standin_main", L"My App\\main.exe");
  // Four arguments: the queue is the one in the temp directory.
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring queue = std::wstring(temp) + L"VelmorQueue.txt";
  WriteBytes(queue, "\r\n");  // an empty line: not an empty queue, and nothing to do
  TProcess running = s.StartHelper(main);
  TProcess updater = s.StartUpdater(Q(main) + L" +--fresh start 0");
  Sleep(1500);
  EXPECT_TRUE(updater.IsRunning()) << "the updater must wait while main.exe runs";
  TScenario::Stop(main);
  EXPECT_EQ(running.Wait(10000), 0u);
  EXPECT_EQ(updater.Wait(20000), 0u);
  ASSERT_TRUE(WaitForFile(main + L".log", 10000));
  for (int i = 0; i < 100 && LogLines(main).size() < 2; ++i) Sleep(50);
  auto lines = LogLines(main);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], A(Q(main)) + " --fresh start 0");
  EXPECT_EQ(ReadBytes(main + L".show"), "-1\n1\n");  // the relaunch asks for SW_SHOWNORMAL
  DeleteFileW(queue.c_str());
}

// With access denied the start wait goes on while a process of the main
// program's image name runs. Windows gives access denied for a running
// read-only program; Wine gives a sharing violation there (see the platform
// contract), so here a directory in the main program's place refuses the
// probe, and the program of that name runs from another directory.
TEST(UpdateRun, AccessDeniedWaitsWhileAProgramOfTheImageNameRuns) {
  TScenario s(L"wait_access_denied");
  ASSERT_TRUE(CreateDirectoryW(s.Path(L"main.exe").c_str(), nullptr));
  std::wstring running = s.Helper(L"standin_main", L"elsewhere\\main.exe");
  s.File(L"queue.txt", "\r\n");  // an empty line: not an empty queue, and nothing to do
  TProcess program = s.StartHelper(running);
  // A first start of a Wine session can spend 10 s in OleInitialize (the
  // RPC service): a start without a queue pays it before the one observed.
  EXPECT_EQ(s.RunUpdater(Q(s.Path(L"main.exe")) + L" 0 " + Q(s.Path(L"missing.txt"))), 0u);
  TProcess updater = s.StartUpdater(Q(s.Path(L"main.exe")) + L" 0 " + Q(s.Path(L"queue.txt")));
  Sleep(1500);
  EXPECT_TRUE(updater.IsRunning()) << "the updater must wait while main.exe runs";
  TScenario::Stop(running);
  EXPECT_EQ(program.Wait(10000), 0u);
  EXPECT_EQ(updater.Wait(20000), 0u);
}

// An application that starts the updater twice (a double click): the second
// run reads its queue only once the first has ended, and every file of a
// sweep that both would have raced for ends as one run leaves it.
TEST(UpdateRun, TwoRunsOfOneDirectoryRunOneAfterTheOther) {
  TScenario s(L"two_runs");
  const std::wstring main = s.Helper(L"standin_main", L"App\\main.exe");
  std::vector<std::wstring> expected{L"main.exe", L"main.exe.log", L"main.exe.show",
                                     L"main.exe.stop"};
  for (int i = 0; i < 60; ++i) {
    const std::wstring name = L"f" + std::to_wstring(i) + L".txt";
    s.File(L"App\\" + name, "old");
    s.File(L"App\\" + name + L".uTMP", "new");
    expected.push_back(name);
  }
  for (const wchar_t* run : {L"first", L"second"})
    s.File(std::wstring(run) + L".txt", A(s.Path(std::wstring(run) + L".log")) + "|6|report\r\n");
  TProcess running = s.StartHelper(main);
  TProcess first = s.StartUpdater(Q(main) + L" 0 " + Q(s.Path(L"first.txt")));
  ASSERT_TRUE(WaitForFile(s.Path(L"first.log"), 20000));
  TProcess second = s.StartUpdater(Q(main) + L" 0 " + Q(s.Path(L"second.txt")));
  Sleep(1500);
  EXPECT_FALSE(Exists(s.Path(L"second.log"))) << "the second run must wait for the first";
  TScenario::Stop(main);  // the relaunched ones end at once
  EXPECT_EQ(running.Wait(10000), 0u);
  EXPECT_EQ(first.Wait(60000), 0u);
  EXPECT_EQ(second.Wait(60000), 0u);
  for (const wchar_t* run : {L"first", L"second"})
    EXPECT_EQ(ResultLine(ReadBytes(s.Path(std::wstring(run) + L".log"))), "result: ok") << A(run);
  std::vector<std::wstring> left;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(s.Path(L"App\\*").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) left.push_back(found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  std::sort(left.begin(), left.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  for (int i = 0; i < 60; ++i)
    EXPECT_EQ(ReadBytes(s.Path(L"App\\f" + std::to_wstring(i) + L".txt")), "new") << i;
}

// A logoff ends the updater and its installer: the next boot finishes the
// run. Wine has no UAC, so the updater may write the machine's RunOnce key,
// which wineboot -r runs (and waits for), as Windows does at the next logon.
TEST(UpdateRun, TheNextBootFinishesARunCutOffInItsInstaller) {
  TScenario s(L"next_boot");
  const std::wstring setup = s.Path(L"App\\setup.exe");
  ASSERT_TRUE(RunOnceEntries(s).empty());
  CutOffInItsInstaller(s);
  EXPECT_EQ(RunOnceEntries(s).size(), 1u);
  EXPECT_EQ(Start(L"wineboot.exe -r", s.Root()).Wait(120000), 0u);
  EXPECT_EQ(ReadBytes(s.Path(L"App\\left.txt")), "new");
  EXPECT_FALSE(Exists(s.Path(L"App\\left.txt.uTMP")));
  EXPECT_TRUE(RunOnceEntries(s).empty());
  // The cut-off run noted the installer's start but not its end: the
  // finishing run starts it again (at least once, never zero times).
  EXPECT_EQ(LogLines(setup).size(), 4u);
}

// A run killed while it waits for its main program has moved nothing: the
// next boot, or a start without arguments from another directory, finishes
// it, and its zip line extracts where the cut-off run was started.
TEST(UpdateRun, ARunKilledInItsWaitIsFinishedByTheNextBootOrAPlainStartInItsDirectory) {
  for (const bool bBoot : {true, false}) {
    SCOPED_TRACE(bBoot ? "the next boot" : "a start without arguments");
    TScenario s(bBoot ? L"wait_cut_boot" : L"wait_cut_plain");
    const std::wstring main = s.Helper(L"standin_main", L"App\\main.exe");
    const std::wstring report = s.Path(L"run.log");
    s.File(L"Work\\x.txt", "");
    s.File(L"Elsewhere\\x.txt", "");
    s.File(L"App\\assets.zip.uTMP", test::BuildZip({{"asset.txt", "unpacked"}}));
    s.File(L"App\\left.txt.uTMP", "new");
    s.File(L"queue.txt",
           A(s.Path(L"App\\assets.zip")) + "|2|zip\r\n" + A(report) + "|6|report\r\n");
    TProcess running = s.StartHelper(main);
    TProcess updater = Start(Q(UpdaterPath()) + L" " + Q(main) + L" 0 " + Q(s.Path(L"queue.txt")),
                             s.Path(L"Work"));
    for (int i = 0; i < 400 && ReadBytes(report).find("  waiting until") == std::string::npos; ++i)
      Sleep(50);
    ASSERT_NE(ReadBytes(report).find("  waiting until"), std::string::npos);
    EXPECT_EQ(updater.Wait(0), TimedOut);  // killed in the wait
    TScenario::Stop(main);                 // it exits, and a relaunched one ends at once
    EXPECT_EQ(running.Wait(10000), 0u);
    ASSERT_EQ(RunOnceEntries(s).size(), 1u);
    if (bBoot)
      EXPECT_EQ(Start(L"wineboot.exe -r", s.Root()).Wait(120000), 0u);
    else
      EXPECT_EQ(Start(Q(UpdaterPath()), s.Path(L"Elsewhere")).Wait(60000), 0u);
    EXPECT_EQ(ReadBytes(s.Path(L"Work\\asset.txt")), "unpacked");
    EXPECT_FALSE(Exists(s.Path(L"Elsewhere\\asset.txt")));
    EXPECT_FALSE(Exists(s.Path(L"App\\assets.zip")));
    EXPECT_EQ(ReadBytes(s.Path(L"App\\left.txt")), "new");
    EXPECT_EQ(ResultLine(ReadBytes(report)), "result: ok");
    EXPECT_TRUE(RunOnceEntries(s).empty());
  }
}

// A run that does not wait for its main program, killed among its plain
// moves: its record and RunOnce entry were made before the first, so the
// next boot finishes it.
TEST(UpdateRun, ARunThatDoesNotWaitKilledAmongItsMovesIsFinishedByTheNextBoot) {
  TScenario s(L"no_wait_cut_boot");
  constexpr int Files = 2000;
  const auto file = [&](int i) { return s.Path(L"App\\f" + std::to_wstring(i) + L".txt"); };
  std::string queue;
  for (int i = 0; i < Files; ++i) {
    s.File(L"App\\f" + std::to_wstring(i) + L".txt.uTMP", "new");
    queue += A(file(i)) + "\r\n";
  }
  s.File(L"queue.txt", queue);
  TProcess updater =
      s.StartUpdater(Q(s.Path(L"App\\main.exe")) + L" 2 " + Q(s.Path(L"queue.txt")));
  while (!Exists(file(0)) && updater.IsRunning()) Sleep(1);
  EXPECT_EQ(updater.Wait(0), TimedOut);  // killed among its moves
  ASSERT_TRUE(Exists(file(Files - 1) + L".uTMP")) << "the run ended before it was killed";
  ASSERT_EQ(RunOnceEntries(s).size(), 1u);
  EXPECT_EQ(Start(L"wineboot.exe -r", s.Root()).Wait(120000), 0u);
  for (int i = 0; i < Files; i += 97) EXPECT_EQ(ReadBytes(file(i)), "new") << i;
  EXPECT_EQ(ReadBytes(file(Files - 1)), "new");
  EXPECT_FALSE(Exists(file(Files - 1) + L".uTMP"));
  EXPECT_TRUE(RunOnceEntries(s).empty());
}

// A creator killed inside CreateProcess can leave its program suspended for
// ever, holding its image (Wine leaves one so at a kill inside WinExec): the
// start wait ends such a program, which never ran, and the run goes on. A
// suspended program of the same name run from another directory is not its
// to end.
TEST(UpdateRun, AMainProgramLeftSuspendedAtItsStartIsEndedAndTheRunGoesOn) {
  TScenario s(L"suspended_main");
  const std::wstring main = s.Helper(L"standin_main", L"main.exe");
  const std::wstring other = s.Helper(L"standin_main", L"Other\\main.exe");
  s.File(L"queue.txt", "\r\n");  // an empty line: not an empty queue, and nothing to do
  const auto startSuspended = [&](const std::wstring& program) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring commandLine = Q(program);
    EXPECT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                               CREATE_SUSPENDED, nullptr, s.Root().c_str(), &si, &pi));
    return TProcess(pi);
  };
  TProcess suspended = startSuspended(main), elsewhere = startSuspended(other);
  TScenario::Stop(main);  // the relaunched one ends at once
  EXPECT_EQ(s.RunUpdater(Q(main) + L" 0 " + Q(s.Path(L"queue.txt"))), 0u);
  EXPECT_FALSE(suspended.IsRunning());
  EXPECT_TRUE(elsewhere.IsRunning());
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, elsewhere.Id());
  EXPECT_TRUE(process != nullptr && TerminateProcess(process, 0));
  if (process) CloseHandle(process);
  ASSERT_TRUE(WaitForFile(main + L".log", 10000));  // relaunched, and it ran
  EXPECT_EQ(LogLines(main).size(), 1u);
}

TEST(UpdateRun, RelaunchWithoutArgumentsEndsInOneSpace) {
  TScenario s(L"relaunch_plain");
  std::wstring main = s.Helper(L"standin_main", L"main.exe");
  s.File(L"queue.txt", "\r\n");
  TScenario::Stop(main);  // the relaunched program ends at once
  EXPECT_EQ(s.RunUpdater(Q(main) + L" 0 " + Q(s.Path(L"queue.txt"))), 0u);
  ASSERT_TRUE(WaitForFile(main + L".log", 10000));
  EXPECT_EQ(LogLines(main), std::vector<std::string>{A(Q(main)) + " "});
}

TEST(UpdateRun, NoRestartNeitherWaitsNorRelaunches) {
  TScenario s(L"no_restart");
  std::wstring main = s.Helper(L"standin_main", L"main.exe");
  s.File(L"core.dll.uTMP", "new");
  s.File(L"queue.txt", A(s.Path(L"core.dll")) + "\r\n");
  TProcess running = s.StartHelper(main);
  EXPECT_EQ(s.RunUpdater(Q(main) + L" 2 " + Q(s.Path(L"queue.txt")), 20000), 0u);
  EXPECT_TRUE(running.IsRunning());
  EXPECT_EQ(ReadBytes(s.Path(L"core.dll")), "new");
  TScenario::Stop(main);
  running.Wait(10000);
  EXPECT_EQ(LogLines(main).size(), 1u);
}

TEST(UpdateRun, AnEmptyOrMissingQueueEndsAtOnce) {
  TScenario s(L"empty_queue");
  std::wstring main = s.Helper(L"standin_main", L"main.exe");
  s.File(L"empty.txt", "");
  TProcess running = s.StartHelper(main);
  EXPECT_EQ(s.RunUpdater(Q(main) + L" 0 " + Q(s.Path(L"empty.txt")), 20000), 0u);
  EXPECT_EQ(s.RunUpdater(Q(main) + L" 0 " + Q(s.Path(L"missing.txt")), 20000), 0u);
  EXPECT_TRUE(running.IsRunning());
  TScenario::Stop(main);
  running.Wait(10000);
  EXPECT_EQ(LogLines(main).size(), 1u);  // never relaunched
}

TEST(UpdateRun, NoArgumentsShowsTheInformationBox) {
  TScenario s(L"information_box");
  TProcess updater = s.StartUpdater(L"");
  TProcess reader = s.StartBoxReader(updater, 20000);
  EXPECT_EQ(reader.Wait(30000), 0u) << "no message box appeared (is DISPLAY an Xvfb?)";
  EXPECT_EQ(updater.Wait(10000), 0u);
  EXPECT_EQ(ReadBytes(s.Path(L"box.txt")), "软件更新\n正在更新中，将自动打开……\nicon\n");
}

// Hostile queues: the run ends normally (exit code 0) and does only what the
// lines say. Staged files sit outside the main program's directory so that
// only the queue can move them.
TEST(UpdateRun, HostileQueuesNeverCrash) {
  TScenario s(L"hostile");
  std::wstring mainDir = s.Path(L"app");
  s.File(L"app\\placeholder.txt", "");
  s.File(L"files\\lf.dll.uTMP", "lf");
  s.File(L"files\\cut.dll.uTMP", "cut");
  s.File(L"files\\ok.dll.uTMP", "ok");
  std::string files = A(s.Path(L"files\\"));

  std::mt19937 random(20261220);
  std::string noise(1 << 16, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  for (size_t i = 0; i < noise.size(); i += 97) noise.replace(i, 2, "\r\n");

  struct TCase {
    const char* Name;
    std::string Queue;
  } cases[] = {
      {"random bytes", noise},
      {"NULs", std::string("\0\0\0|\0|2|zip\r\n\0\r\n", 15)},
      {"a 1 MB line", std::string(1 << 20, 'A') + "\r\n"},
      {"bars only", "|\r\n||\r\n|||||||\r\n|||\r\n"},
      {"LF-only ends", files + "lf.dll\n" + files + "lf.dll|0|mainexe\n"},
      {"a NUL cuts the line", files + "cut.dll" + std::string(1, '\0') + "|4|deletefile\r\n"},
  };
  for (const TCase& c : cases) {
    s.File(L"queue.txt", c.Queue);
    EXPECT_EQ(s.RunUpdater(Q(mainDir + L"\\main.exe") + L" 2 " + Q(s.Path(L"queue.txt")), 60000),
              0u)
        << c.Name;
  }
  EXPECT_EQ(ReadBytes(s.Path(L"files\\lf.dll.uTMP")), "lf");  // LF-only lines never ran
  EXPECT_EQ(ReadBytes(s.Path(L"files\\cut.dll")),
            "cut");  // "...cut.dll" alone: a plain replacement

  // An unbalanced quote runs to the end of the command line.
  s.File(L"queue.txt", files + "ok.dll\r\n");
  EXPECT_EQ(s.RunUpdater(Q(mainDir + L"\\main.exe") + L" 2 \"" + s.Path(L"queue.txt")), 0u);
  EXPECT_EQ(ReadBytes(s.Path(L"files\\ok.dll")), "ok");
}

}  // namespace
}  // namespace velmor::wine
