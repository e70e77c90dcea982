// All-or-nothing runs with the real executable: a DLL that another program
// holds undoes the program and the other DLLs and the old program is
// relaunched; a damaged entry undoes the entries extracted before it.
#include <gtest/gtest.h>

#include "tests/native/archive_zip_builder.h"
#include "tests/native/report_lines.h"
#include "tests/wine/scenario.h"

namespace velmor::wine {
namespace {

std::string A(const std::wstring& path) { return WideToUtf8(path); }  // ASCII paths
std::wstring Q(const std::wstring& text) { return L"\"" + text + L"\""; }

TEST(AllOrNothingScenario, AHeldDllUndoesTheProgramAndTheOtherDllsAndTheOldProgramStarts) {
  TScenario s(L"aon_held_dll");
  const std::wstring main = s.Helper(L"standin_main", L"App\\main.exe");
  const std::string oldMain = ReadBytes(main);
  s.File(L"App\\main.exe.uTMP", oldMain + "the new version");
  std::string queue =
      A(s.Path(L"update.log")) + "|6|report\r\n*|6|allornothing\r\n" + A(main) + "|0|mainexe\r\n";
  for (const wchar_t* dll : {L"App\\a.dll", L"App\\b.dll", L"App\\c.dll"}) {
    s.File(dll, "old " + A(dll));
    s.File(std::wstring(dll) + L".uTMP", "new " + A(dll));
    queue += A(s.Path(dll)) + "\r\n";
  }
  s.File(L"queue.txt", queue);
  // Another program reads b.dll and lets nobody rename or delete it.
  const std::wstring held = s.Path(L"App\\b.dll");
  HANDLE file =
      CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(s.RunUpdater(Q(main) + L" 0 " + Q(s.Path(L"queue.txt"))), 0u);
  CloseHandle(file);

  EXPECT_EQ(ResultLine(ReadBytes(s.Path(L"update.log"))),
            "result: undone: line 5 failed (not moved " + A(held) + ".uTMP onto " + A(held) +
                ": error 32 (sharing violation))")
      << ReadBytes(s.Path(L"update.log"));
  EXPECT_EQ(ReadBytes(main), oldMain);
  EXPECT_EQ(ReadBytes(main + L".uTMP"), oldMain + "the new version");
  for (const wchar_t* dll : {L"App\\a.dll", L"App\\b.dll", L"App\\c.dll"}) {
    EXPECT_EQ(ReadBytes(s.Path(dll)), "old " + A(dll));
    EXPECT_EQ(ReadBytes(s.Path(dll) + L".uTMP"), "new " + A(dll));
  }
  EXPECT_TRUE(Matching(s, L"App\\*.uUNDO*").empty());
  // The old program, whole, is started again.
  EXPECT_TRUE(WaitForFile(main + L".log", 20000));
  TScenario::Stop(main);
}

TEST(AllOrNothingScenario, ADamagedEntryUndoesTheEntriesBeforeIt) {
  TScenario s(L"aon_damaged_entry");
  s.File(L"docs\\a.txt", "old a");
  std::vector<test::TTestEntry> entries = {
      {"docs/a.txt", "new a"}, {"docs/new/b.txt", "new b"}, {"docs/c.txt", "new c"}};
  entries[2].Crc = 0x1234;  // found only once its bytes are written
  const std::string archive = test::BuildZip(entries);
  s.File(L"update.zip.uTMP", archive);
  s.File(L"queue.txt", A(s.Path(L"update.log")) + "|6|report\r\n*|6|allornothing\r\n" +
                           A(s.Path(L"update.zip")) + "|2|zip\r\n");
  TProcess updater = s.StartUpdater(Q(s.Path(L"main.exe")) + L" 2 " + Q(s.Path(L"queue.txt")));
  TProcess reader = s.StartBoxReader(updater, 40000);  // the extraction's error box
  EXPECT_EQ(reader.Wait(60000), 0u);
  EXPECT_EQ(updater.Wait(30000), 0u);

  EXPECT_EQ(
      ResultLine(ReadBytes(s.Path(L"update.log")))
          .rfind("result: undone: line 3 failed (not extracted " + A(s.Path(L"update.zip")), 0),
      0u)
      << ReadBytes(s.Path(L"update.log"));
  EXPECT_EQ(ReadBytes(s.Path(L"docs\\a.txt")), "old a");
  EXPECT_EQ(Matching(s, L"docs\\*"), (std::vector<std::wstring>{L".", L"..", L"a.txt"}));
  EXPECT_EQ(ReadBytes(s.Path(L"update.zip.uTMP")), archive);
  EXPECT_FALSE(Exists(s.Path(L"update.zip")));
}

// An installer that moves its own file away while it runs, then a DLL that
// another program holds: the undo stages the installer again from the copy
// the run kept of it before it started, and removes that copy.
TEST(AllOrNothingScenario, AnInstallerThatRemovedItsOwnFileIsStagedAgainByTheUndo) {
  TScenario s(L"aon_self_removing");
  const std::wstring setup = s.Path(L"App\\setup.exe"), dll = s.Path(L"App\\a.dll");
  const std::wstring report = s.Path(L"update.log");
  const std::string installer = ReadBytes(HelperPath(L"standin_installer"));
  s.File(L"App\\setup.exe.uTMP", installer);
  s.File(L"App\\setup.exe.selfdelete", "");
  s.File(L"App\\a.dll", "old a");
  s.File(L"App\\a.dll.uTMP", "new a");
  s.File(L"queue.txt", A(report) + "|6|report\r\n*|6|allornothing\r\n" + A(setup) +
                           "|2|nodelete\r\n" + A(dll) + "\r\n");
  HANDLE file =
      CreateFileW(dll.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(s.RunUpdater(Q(s.Path(L"App\\main.exe")) + L" 2 " + Q(s.Path(L"queue.txt"))), 0u);
  CloseHandle(file);

  EXPECT_EQ(ResultLine(ReadBytes(report)).rfind("result: undone: line 4 failed", 0), 0u)
      << ReadBytes(report);
  EXPECT_TRUE(Exists(setup + L".removed")) << "the installer did not remove its file";
  EXPECT_EQ(ReadBytes(setup + L".uTMP"), installer);
  EXPECT_FALSE(Exists(setup));
  EXPECT_EQ(ReadBytes(dll), "old a");
  EXPECT_EQ(ReadBytes(dll + L".uTMP"), "new a");
  EXPECT_TRUE(Matching(s, L"App\\*.uUNDO*").empty());
}

// An installer's kept copy that another program holds from before the installer ends until
// after the run: its removal is refused every time, so it is left with the run's record and
// next-logon entry, and the report says so; the next start with the command line removes it.
TEST(AllOrNothingScenario, AKeptCopyThatCannotBeRemovedIsLeftToTheNextStart) {
  TScenario s(L"aon_held_copy");
  const std::wstring setup = s.Path(L"App\\setup.exe"), report = s.Path(L"update.log");
  s.File(L"App\\setup.exe.uTMP", ReadBytes(HelperPath(L"standin_installer")));
  s.File(L"App\\setup.exe.ms", "3000");
  s.File(L"queue.txt", A(report) + "|6|report\r\n*|6|allornothing\r\n" + A(setup) +
                           "|2|nodelete\r\n");
  const std::wstring arguments = Q(s.Path(L"App\\main.exe")) + L" 2 " + Q(s.Path(L"queue.txt"));
  TProcess updater = s.StartUpdater(arguments);
  // Opened once the copy is written (its writer shares no writing), while the installer runs.
  std::wstring copy;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 2000 && file == INVALID_HANDLE_VALUE; ++i) {
    const std::vector<std::wstring> copies = Matching(s, L"App\\setup.exe.uUNDO*");
    if (!copies.empty()) {
      copy = s.Path(L"App\\" + copies[0]);
      file = CreateFileW(copy.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                         nullptr);
    }
    if (file == INVALID_HANDLE_VALUE) Sleep(5);
  }
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(updater.Wait(60000), 0u);
  CloseHandle(file);
  const std::string text = ReadBytes(report);
  EXPECT_EQ(ResultLine(text), "result: failed 0 of 3 lines, 1 old file left for the next start")
      << text;
  EXPECT_NE(text.find("\r\n  left for the next start to remove: " + A(copy) + "\r\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(Exists(copy));
  EXPECT_EQ(RunOnceEntries(s).size(), 1u);

  EXPECT_EQ(s.RunUpdater(arguments), 0u);
  EXPECT_EQ(ResultLine(ReadBytes(report)), "result: ok") << ReadBytes(report);
  EXPECT_TRUE(Matching(s, L"App\\*.uUNDO*").empty());
  EXPECT_TRUE(Exists(setup));
  EXPECT_TRUE(RunOnceEntries(s).empty());
}

// Killed while it waits for an installer in the middle of the queue, then
// started again: without a fault the next start finishes the run; with a DLL
// held by then, it undoes what the killed run did too.
TEST(AllOrNothingScenario, ARunKilledInTheMiddleIsFinishedOrWhollyUndoneByTheNextStart) {
  for (const bool bHeld : {false, true}) {
    SCOPED_TRACE(bHeld ? "a DLL held at the next start" : "nothing held");
    TScenario s(bHeld ? L"aon_killed_held" : L"aon_killed");
    const std::wstring setup = s.Path(L"App\\setup.exe"), report = s.Path(L"update.log");
    s.File(L"App\\setup.exe.uTMP", ReadBytes(HelperPath(L"standin_installer")));
    s.File(L"App\\setup.exe.ms", "3000");
    std::string queue = A(report) + "|6|report\r\n*|6|allornothing\r\n";
    const wchar_t* dlls[] = {L"App\\a.dll", L"App\\b.dll", L"App\\c.dll", L"App\\d.dll"};
    for (const wchar_t* dll : dlls) {
      s.File(dll, "old " + A(dll));
      s.File(std::wstring(dll) + L".uTMP", "new " + A(dll));
      queue += A(s.Path(dll)) + "\r\n";
      if (dll == dlls[1]) queue += A(setup) + "|2|nodelete\r\n";
    }
    s.File(L"queue.txt", queue);
    const std::wstring arguments = Q(s.Path(L"App\\main.exe")) + L" 2 " + Q(s.Path(L"queue.txt"));
    TProcess updater = s.StartUpdater(arguments);
    const std::string waiting = "  waiting until " + A(setup) + " can be opened for writing";
    for (int i = 0; i < 400 && ReadBytes(report).find(waiting) == std::string::npos; ++i) Sleep(10);
    EXPECT_EQ(updater.Wait(200), TimedOut);  // killed in the installer's wait
    ASSERT_EQ(ReadBytes(s.Path(L"App\\a.dll")), "new " + A(dlls[0]));

    HANDLE file = INVALID_HANDLE_VALUE;
    if (bHeld)
      file = CreateFileW(s.Path(dlls[3]).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(s.RunUpdater(arguments), 0u);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);

    for (const wchar_t* dll : dlls) {
      EXPECT_EQ(ReadBytes(s.Path(dll)), (bHeld ? "old " : "new ") + A(dll));
      EXPECT_EQ(Exists(s.Path(dll) + L".uTMP"), bHeld);
    }
    EXPECT_EQ(Exists(setup + L".uTMP"), bHeld);
    EXPECT_TRUE(Matching(s, L"App\\*.uUNDO*").empty());
    EXPECT_EQ(ResultLine(ReadBytes(report))
                  .rfind(bHeld ? "result: undone: line 7 failed" : "result: ok", 0),
              0u)
        << ReadBytes(report);
  }
}

// Killed in the middle, then another update staged before any start: the
// next run puts back what the killed run changed before its own lines, so
// that no aside of the killed run stays and every file is the new update's.
TEST(AllOrNothingScenario, AnotherUpdateStagedAfterAKillPutsTheKilledRunBackFirst) {
  TScenario s(L"aon_killed_restaged");
  const std::wstring setup = s.Path(L"App\\setup.exe"), report = s.Path(L"update.log");
  s.File(L"App\\setup.exe.uTMP", ReadBytes(HelperPath(L"standin_installer")));
  s.File(L"App\\setup.exe.ms", "1000");
  const wchar_t* dlls[] = {L"App\\a.dll", L"App\\b.dll", L"App\\c.dll"};
  std::string queue = A(report) + "|6|report\r\n*|6|allornothing\r\n";
  for (const wchar_t* dll : dlls) {
    s.File(dll, "old " + A(dll));
    s.File(std::wstring(dll) + L".uTMP", "new " + A(dll));
    queue += A(s.Path(dll)) + "\r\n";
  }
  s.File(L"queue.txt", queue + A(setup) + "|2|nodelete\r\n");
  const std::wstring arguments = Q(s.Path(L"App\\main.exe")) + L" 2 " + Q(s.Path(L"queue.txt"));
  TProcess updater = s.StartUpdater(arguments);
  const std::string waiting = "  waiting until " + A(setup) + " can be opened for writing";
  for (int i = 0; i < 400 && ReadBytes(report).find(waiting) == std::string::npos; ++i) Sleep(10);
  EXPECT_EQ(updater.Wait(200), TimedOut);  // killed in the installer's wait
  ASSERT_EQ(ReadBytes(s.Path(dlls[2])), "new " + A(dlls[2]));
  ASSERT_FALSE(Matching(s, L"App\\*.uUNDO*").empty());
  // The installer the killed run started ends by itself.
  for (int i = 0; i < 500 && ReadBytes(setup + L".log").find("done") == std::string::npos; ++i)
    Sleep(10);

  // The application stages its next update: other bytes, another queue.
  for (const wchar_t* dll : dlls) s.File(std::wstring(dll) + L".uTMP", "newer " + A(dll));
  s.File(L"queue.txt", queue);
  EXPECT_EQ(s.RunUpdater(arguments), 0u);

  for (const wchar_t* dll : dlls) {
    EXPECT_EQ(ReadBytes(s.Path(dll)), "newer " + A(dll));
    EXPECT_FALSE(Exists(s.Path(dll) + L".uTMP"));
  }
  EXPECT_TRUE(Matching(s, L"App\\*.uUNDO*").empty());
  const std::string text = ReadBytes(report);
  EXPECT_NE(text.find("\r\nundo first: "), std::string::npos) << text;
  EXPECT_EQ(ResultLine(text), "result: ok") << text;
}

}  // namespace
}  // namespace velmor::wine
