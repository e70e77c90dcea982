/*
 * Feeds single queue records to PerformQueueRecord and checks the effect on the fake's files,
 * processes, finish mode and call log. A record is a list of fields: the target path, a number, an
 * action word and optional extras; number and word together choose the action. New content is
 * staged beside the target under the suffix .uTMP and moved over it. The fixture supplies the main
 * program C:\App\main.exe, whose path and directory appear in some of the command lines.
 */
#include "app/queue/queue_actions.h"

#include "tests/native/test_support.h"

namespace velmor {
namespace {

using QueueActions = TMainProgramTest;

TEST_F(QueueActions, RunActionsStartTheirCommandLineHiddenAndWait) {
  struct TCase {
    TQueueRecord Record;
    // The target is quoted and a space put before its parameter. nodeleteParam appends its extra
    // field untouched, so " raw " keeps both spaces and the line shows two in a row; without the
    // field nothing is appended, not even the space.
    std::string CommandLine;
    bool bDeleted;
  } cases[] = {
      {{u"C:\\App\\setup.exe", u"2", u"nodeleteParam", u"/S /D=C:\\x"},
       "\"C:\\App\\setup.exe\" /S /D=C:\\x",
       false},
      {{u"C:\\App\\setup.exe", u"2", u"nodeleteParam"}, "\"C:\\App\\setup.exe\"", false},
      {{u"C:\\App\\setup.exe", u"2", u"nodeleteParam", u" raw "},
       "\"C:\\App\\setup.exe\"  raw ",
       false},
      {{u"C:\\App\\setup.exe", u"2", u"nodelete"},
       "\"C:\\App\\setup.exe\" \"C:\\App\\main.exe\"",
       false},
      {{u"C:\\App\\data.exe", u"2", u"rarsfxnodelete"},
       "\"C:\\App\\data.exe\" \"-dC:\\App\"",
       false},
      {{u"C:\\App\\data.exe", u"2", u"rarsfx"}, "\"C:\\App\\data.exe\" \"-dC:\\App\"", false},
      {{u"C:\\App\\setup.exe", u"2", u"anything"},
       "\"C:\\App\\setup.exe\" \"C:\\App\\main.exe\"",
       true},
  };
  for (const TCase& c : cases) {
    // Staged anew for each row, since the move of the row before used the file up.
    Os.AddFile(c.Record[0] + u".uTMP", "MZ");
    Forget();
    Os.WinExecLines.clear();
    PerformQueueRecord(c.Record);
    EXPECT_EQ(Os.WinExecLines, std::vector<std::string>{c.CommandLine}) << c.CommandLine;
    auto steps = Calls({"MoveFileExW", "WinExec", "CreateFileW", "DeleteFileW"});
    // The order is move, launch, wait, then delete for the one word that does not keep its file.
    ASSERT_EQ(steps.size(), c.bDeleted ? 4u : 3u) << c.CommandLine;
    EXPECT_EQ(steps[1], "WinExec(" + c.CommandLine + ", SW_HIDE)");
    // The wait is an attempt to open the target for writing, which Windows refuses while the image
    // is running.
    EXPECT_EQ(steps[2], "CreateFileW(" + U8(c.Record[0]) +
                            ", GENERIC_WRITE, FILE_SHARE_WRITE, OPEN_EXISTING)");
    EXPECT_EQ(Os.Exists(c.Record[0]), !c.bDeleted) << c.CommandLine;
  }
}

TEST_F(QueueActions, AFailedMoveStopsSomeActionsAndNotOthers) {
  struct TCase {
    std::u16string Word;
    bool bRunsAnyway;
  } cases[] = {
      {u"nodeleteParam", false}, {u"nodelete", true}, {u"rarsfxnodelete", false},
      {u"rarsfx", true},         {u"setup", true},
  };
  for (const TCase& c : cases) {
    Os.WinExecLines.clear();
    // The move fails here because nothing was staged. nodeleteParam and rarsfxnodelete give up at
    // that point; the other three launch whatever is at the target path.
    PerformQueueRecord({u"C:\\App\\none.exe", u"2", c.Word});  // no staged file
    EXPECT_EQ(Os.WinExecLines.size(), c.bRunsAnyway ? 1u : 0u) << U8(c.Word);
  }
}

TEST_F(QueueActions, MainProgramDirectoryLosesOnlyAnOrdinaryTrailingBackslash) {
  EXPECT_EQ(MainProgramDirectoryWithoutBackslash(u"C:\\App\\main.exe"), u"C:\\App");
  EXPECT_EQ(MainProgramDirectoryWithoutBackslash(u"C:\\main.exe"), u"C:\\");
  EXPECT_EQ(MainProgramDirectoryWithoutBackslash(u"\\\\srv\\\\main.exe"), u"\\\\srv\\\\");
  EXPECT_EQ(MainProgramDirectoryWithoutBackslash(u"C:main.exe"), u"C:");
  EXPECT_EQ(MainProgramDirectoryWithoutBackslash(u"main.exe"), u"");
}

TEST_F(QueueActions, FinishModeTable) {
  struct TCase {
    // The fourth and fifth fields may each set the mode, and the fifth is applied last: norestart
    // then restart ends as fmRestart. The fifth counts only in a record of exactly five fields, so
    // keeplink, restart, x leaves the start value alone. Case and surrounding spaces are ignored,
    // but the word must match whole, so restarts changes nothing.
    TQueueRecord Record;
    int Start, Result;
  } cases[] = {
      {{u"a", u"0", u"mainexe"}, fmExternSetup, fmExternSetup},
      {{u"a", u"0", u"mainexe", u"restart"}, fmNoRestart, fmRestart},
      {{u"a", u"0", u"mainexe", u" NoRestart "}, fmRestart, fmNoRestart},
      {{u"a", u"0", u"mainexe", u"externsetup"}, fmRestart, fmExternSetup},
      {{u"a", u"0", u"mainexe", u"keeplink", u"norestart"}, fmRestart, fmNoRestart},
      {{u"a", u"0", u"mainexe", u"norestart", u"restart"}, fmRestart, fmRestart},
      {{u"a", u"0", u"mainexe", u"externsetup", u"norestart"}, fmRestart, fmNoRestart},
      {{u"a", u"0", u"mainexe", u"keeplink", u"restart", u"x"},
       fmNoRestart,
       fmNoRestart},  // six fields
      {{u"a", u"0", u"mainexe", u"norestart", u"x", u"y"},
       fmRestart,
       fmNoRestart},  // Extra1 still counts
      {{u"a", u"0", u"mainexe", u"restarts"}, fmNoRestart, fmNoRestart},
  };
  for (const TCase& c : cases) {
    RunState().FinishMode = c.Start;
    PerformQueueRecord(c.Record);
    EXPECT_EQ(RunState().FinishMode, c.Result)
        << c.Record.size() << " " << U8(c.Record[3 % c.Record.size()]);
  }
}

TEST_F(QueueActions, MainProgramLineKillsByTheTargetsNameAndReplacesTheMainProgram) {
  Os.AddFile(u"C:\\App\\main.exe", "old");
  Os.AddFile(u"C:\\App\\main.exe.uTMP", "new");
  // It runs from another directory, so its death shows that only the file name is compared.
  uint32_t running = Os.StartProcess(u"C:\\Elsewhere\\main.exe");
  PerformQueueRecord({u"C:\\App\\main.exe", u"0", u"mainexe"});
  EXPECT_FALSE(Os.IsRunning(running));
  EXPECT_EQ(Os.Content(u"C:\\App\\main.exe"), "new");
  // One pause of 100 ms goes with the kill of a main program line.
  EXPECT_EQ(Calls({"Sleep"}), std::vector<std::string>{"Sleep(100)"});
}

TEST_F(QueueActions, KillAndDeleteActions) {
  Os.AddFile(u"C:\\App\\tool.exe", "old");
  Os.AddFile(u"C:\\App\\tool.exe.uTMP", "new");
  uint32_t a = Os.StartProcess(u"C:\\App\\tool.exe");
  PerformQueueRecord({u"C:\\App\\tool.exe", u"5", u"onlykillexe"});
  EXPECT_FALSE(Os.IsRunning(a));
  EXPECT_EQ(Os.Content(u"C:\\App\\tool.exe"), "old");  // kill only: no replacement, no pause
  EXPECT_TRUE(Calls({"Sleep", "MoveFileExW"}).empty());

  // The staged file from the start of the test is still there, because onlykillexe did not use it,
  // and killexe now moves it into place.
  uint32_t b = Os.StartProcess(u"C:\\App\\tool.exe");
  PerformQueueRecord({u"C:\\App\\tool.exe", u"3", u"killexe", u""});
  EXPECT_FALSE(Os.IsRunning(b));
  EXPECT_EQ(Os.Content(u"C:\\App\\tool.exe"), "new");

  // killexe logged a snapshot and a move, which would spoil the check that deletefile needs
  // neither.
  Forget();
  PerformQueueRecord({u"C:\\App\\tool.exe", u"4", u"deletefile"});
  EXPECT_FALSE(Os.Exists(u"C:\\App\\tool.exe"));
  EXPECT_EQ(Calls({"CreateToolhelp32Snapshot", "MoveFileExW"}).size(), 0u);
  PerformQueueRecord({u"C:\\App\\tool.exe", u"4", u"deletefile"});  // a missing file: nothing
}

TEST_F(QueueActions, RecordsThatFitNoShapeDoNothing) {
  Os.AddFile(u"C:\\App\\a.dll.uTMP", "new");
  // The number is compared as text, so 02 is not 2, and a known word under the wrong number, such
  // as deletefile under 3, is no match either. The staged file would show up any fallback to a
  // plain replacement.
  for (TQueueRecord record : std::vector<TQueueRecord>{{u"C:\\App\\a.dll", u"9", u"x"},
                                                       {u"C:\\App\\a.dll", u"0", u"other"},
                                                       {u"C:\\App\\a.dll", u"3", u"deletefile"},
                                                       {u"C:\\App\\a.dll", u"02", u"x"}})
    PerformQueueRecord(record);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(QueueActions, AShortLineOnlyReplaces) {
  Os.AddFile(u"C:\\App\\a.dll.uTMP", "new");
  // With no third field the number is not looked at: 7 names no action, yet the file is replaced.
  // Afterwards the target's attributes are set to the archive bit alone.
  PerformQueueRecord({u"C:\\App\\a.dll", u"7"});
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{
                "MoveFileExW(C:\\App\\a.dll.uTMP, C:\\App\\a.dll, MOVEFILE_REPLACE_EXISTING)",
                "SetFileAttributesW(C:\\App\\a.dll, 0x20)"}));
}

}  // namespace
}  // namespace velmor
