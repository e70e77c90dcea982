// The queue actions, the restoration and the side mode that use the
// desktop shortcut store, against the fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "app/program.h"
#include "app/queue/completion.h"
#include "app/queue/queue_actions.h"
#include "app/queue/shortcut_retarget.h"
#include "app/run_state.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "tests/fake/fake_platform.h"
#include "tests/native/test_support.h"
#include "tests/native/shortcut_fakes.h"

namespace velmor {
namespace {

using fake::TFakePlatform;
using fake::TFakeShortcut;

const std::u16string MainProgram = u"C:\\App\\main.exe";
// A shortcut is saved beside itself under the fake's first random name, or
// its second when the run's record took the first.
const std::string FirstFreshSuffix = ".0b30557a9fc4e90e33587da2c7ec1136.new";
const std::string SecondFreshSuffix = ".5b80a5caef14395e83a8cdf2173c6186.new";

// One update run's state over a fake of its own.
class TShortcutRun {
 public:
  TShortcutRun() {
    Os.AddDirectory(Os.UserDesktop);
    Os.AddDirectory(Os.CommonDesktop);
    ResetRunState();
    KeepRunRecord(Os);
    RunState().MainProgramPath = MainProgram;
    RunState().MainProgramDir = ExtractFileDir(MainProgram);
    RunState().FinishMode = fmNoRestart;
  }
  ~TShortcutRun() { ResetRunState(); }

  // The run's store, made once the fake's desktops are set.
  TShortcutLink& Store() {
    if (!RunState().ShortcutLink) RunState().ShortcutLink = std::make_unique<TShortcutLink>();
    return *RunState().ShortcutLink;
  }
  std::u16string User(const std::u16string& name) const { return Os.UserDesktop + u"\\" + name; }
  std::u16string Common(const std::u16string& name) const {
    return Os.CommonDesktop + u"\\" + name;
  }
  void Perform(const TQueueRecord& record) {
    Store();
    PerformQueueRecord(record);
  }
  // Where the first and the last call that begin so stand in the log; -1
  // when there is none. The run's record is not looked at.
  long First(const std::string& call) const {
    for (std::size_t i = 0; i < Os.Calls.size(); ++i)
      if (Matches(Os.Calls[i], call)) return static_cast<long>(i);
    return -1;
  }
  long Last(const std::string& call) const {
    for (std::size_t i = Os.Calls.size(); i-- > 0;)
      if (Matches(Os.Calls[i], call)) return static_cast<long>(i);
    return -1;
  }
  bool Matches(const std::string& logged, const std::string& call) const {
    return logged.rfind(call, 0) == 0 &&
           logged.find(ToUtf8(Os.CommonAppData + u"\\VelmorUpdater")) == std::string::npos;
  }
  TFakePlatform Os;
};

TStringList KeptLinkFiles() {
  TStringList files;
  for (const TKeptLink& kept : RunState().KeptLinks) files.push_back(kept.LinkFile);
  return files;
}

TEST(KeepLinks, PointsBothDesktopsAtThisProgramBeforeTheReplacement) {
  TShortcutRun run;
  const TFakeShortcut main = RichShortcut(MainProgram), other = RichShortcut(u"C:\\App\\other.exe");
  const TFakeShortcut upper = RichShortcut(u"c:\\app\\MAIN.EXE");
  run.Os.AddShortcut(run.Common(u"Main.lnk"), main);
  run.Os.AddShortcut(run.Common(u"Other.lnk"), other);
  run.Os.AddShortcut(run.User(u"B main.lnk"), upper);
  run.Os.AddShortcut(run.User(u"A main.lnk"), main);
  run.Os.AddFile(MainProgram + u".uTMP", "new");
  RunState().KeptLinks = {{u"kept by an earlier step", MainProgram}};

  run.Perform({MainProgram, u"0", u"mainexe", u"keeplink", u"restart"});

  const std::u16string self = run.Os.ModuleFileName;
  ExpectOnlyTargetChanged(run.Os, run.Common(u"Main.lnk"), self, main);
  ExpectOnlyTargetChanged(run.Os, run.User(u"A main.lnk"), self, main);
  ExpectOnlyTargetChanged(run.Os, run.User(u"B main.lnk"), self, upper);
  ExpectOnlyTargetChanged(run.Os, run.Common(u"Other.lnk"), u"C:\\App\\other.exe", other);
  // All-users first, each desktop in its search order, after what an earlier
  // step kept; each with the target it had.
  EXPECT_EQ(KeptLinkFiles(), (TStringList{u"kept by an earlier step", run.Common(u"Main.lnk"),
                                          run.User(u"A main.lnk"), run.User(u"B main.lnk")}));
  EXPECT_EQ(RunState().KeptLinks.back().FormerTarget, u"c:\\app\\MAIN.EXE");
  EXPECT_EQ(RunState().FinishMode, fmRestart);
  EXPECT_EQ(run.Os.Content(MainProgram), "new");
  ASSERT_GE(run.First("ShellLink.Save"), 0);
  EXPECT_LT(run.Last("ShellLink.Save"), run.First("CreateToolhelp32Snapshot"));
  EXPECT_LT(run.First("CreateToolhelp32Snapshot"), run.First("MoveFileExW(C:\\App\\"));
}

TEST(KeepLinks, RunsOnlyForTheKeeplinkWordInExtra1) {
  const struct {
    TQueueRecord Record;
    bool bKeeps;
  } cases[] = {
      {{MainProgram, u"0", u"mainexe"}, false},
      {{MainProgram, u"0", u"mainexe", u"restart"}, false},
      {{MainProgram, u"0", u"mainexe", u"restart", u"keeplink"}, false},
      {{MainProgram, u"0", u"mainexe", u" KeepLink\t"}, true},
      {{MainProgram, u"0", u"mainexe", u"keeplink", u"norestart", u"x"}, true},
  };
  // The word counts in the fourth field alone: one field later it is ignored. Blanks, tabs and
  // letter case around it do not matter, and further fields do no harm.
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.Record.back()) + " of " + std::to_string(c.Record.size()));
    TShortcutRun run;
    run.Os.AddShortcut(run.User(u"Main.lnk"), RichShortcut(MainProgram));
    run.Perform(c.Record);
    EXPECT_EQ(run.Os.Shortcut(run.User(u"Main.lnk"))->Path,
              c.bKeeps ? run.Os.ModuleFileName : MainProgram);
    EXPECT_EQ(KeptLinkFiles(), c.bKeeps ? TStringList{run.User(u"Main.lnk")} : TStringList{});
  }
}

TEST(KeepLinks, LeavesTheShortcutsAloneWhenThisProgramsPathDoesNotFit) {
  for (std::size_t length : {260u, 261u}) {
    SCOPED_TRACE(length);
    TShortcutRun run;
    // Three characters in front, six behind and length - 9 between: for 260 that is 3 + 251 + 6.
    // The two lengths stand on either side of the limit.
    run.Os.ModuleFileName = u"C:\\" + std::u16string(length - 9, u'v') + u"\\u.exe";
    ASSERT_EQ(run.Os.ModuleFileName.size(), length);
    run.Os.AddShortcut(run.User(u"Main.lnk"), RichShortcut(MainProgram));
    run.Perform({MainProgram, u"0", u"mainexe", u"keeplink"});
    const bool bFits = length <= 260;
    EXPECT_EQ(run.Os.Shortcut(run.User(u"Main.lnk"))->Path,
              bFits ? run.Os.ModuleFileName : MainProgram);
    EXPECT_EQ(KeptLinkFiles(), bFits ? TStringList{run.User(u"Main.lnk")} : TStringList{});
  }
}

TEST(DatedCopyPath, JoinsDirectoryNameDateNumberAndExe) {
  // The third value of a date is the day of the week, as in the Windows structure, and does not
  // enter the name: {2024, 3, 5, 15} with number 7 gives 24, 03, 15 and 7, so tool2403157.exe.
  // Year, month and day take two digits, while the number is not padded. The last extension of the
  // file name gives way to .exe; a dot in a directory name is left alone.
  const struct {
    std::u16string Target;
    TSystemTime Date;
    uint32_t Number;
    std::u16string Copy;
  } cases[] = {
      {u"C:\\App\\tool.exe", {2024, 3, 5, 15}, 7, u"C:\\App\\tool2403157.exe"},
      {u"C:\\App\\a.b.com", {2009, 12, 2, 1}, 0, u"C:\\App\\a.b0912010.exe"},
      {u"C:\\App.d\\tool", {2100, 1, 5, 9}, 999, u"C:\\App.d\\tool000109999.exe"},
      {u"D:tool.exe", {2024, 10, 4, 31}, 42, u"D:tool24103142.exe"},
      {u"tool.exe", {2024, 3, 5, 15}, 100, u"tool240315100.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(DatedCopyPath(c.Target, c.Date, c.Number), c.Copy);
}

// The dated copy of C:\App\tool.exe on the fake's day (15 March 2024).
std::optional<std::u16string> FindDatedCopy(const TFakePlatform& os) {
  const std::u16string prefix = u"tool240315", suffix = u".exe";
  for (const std::u16string& name : os.List(u"C:\\App")) {
    // The length is checked first. It guarantees at least one character between prefix and suffix,
    // and keeps the subtraction below from wrapping around.
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.substr(name.size() - suffix.size()) != suffix)
      continue;
    const std::u16string number =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const bool bDigits = std::all_of(number.begin(), number.end(),
                                     [](char16_t c) { return c >= u'0' && c <= u'9'; });
    // Accepts 0 to 999 as written without padding: 7 and 100 pass, 007 and 1000 do not.
    if (bDigits && number.size() <= 3 && (number.size() == 1 || number[0] != u'0'))
      return u"C:\\App\\" + name;
  }
  return std::nullopt;
}

TEST(RandomNameCopy, ReplacesAfterAKillThenCopiesAndLinksTheCopy) {
  TShortcutRun run;
  run.Os.AddFile(u"C:\\App\\tool.exe", "old");
  run.Os.AddFile(u"C:\\App\\tool.exe.uTMP", "new");
  const uint32_t running = run.Os.StartProcess(u"C:\\App\\tool.exe");
  run.Perform({u"C:\\App\\tool.exe", u"1", u"exerandom", u"Velmor Tool.lnk"});

  EXPECT_FALSE(run.Os.IsRunning(running));
  EXPECT_EQ(run.Os.Content(u"C:\\App\\tool.exe"), "new");
  const auto copy = FindDatedCopy(run.Os);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(run.Os.Content(*copy), "new");
  const auto link = run.Os.Shortcut(run.User(u"Velmor Tool.lnk"));
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->Path, *copy);
  EXPECT_EQ(link->WorkingDirectory, u"C:\\App\\");
  EXPECT_EQ(link->Arguments, u"");
  EXPECT_EQ(link->Description, u"");
  // The positions are listed in the order the steps must have: look for the process, pause after
  // the kill, move, copy, save the shortcut.
  const std::vector<long> order = {
      run.First("CreateToolhelp32Snapshot"), run.First("Sleep(100)"), run.First("MoveFileExW"),
      run.First("CopyFileW(C:\\App\\tool.exe, " + ToUtf8(*copy) + ", FALSE)"),
      run.First("ShellLink.Save")};
  // With the first position at 0 or above and the list sorted, no later one can be -1, so these
  // two checks also prove that the five calls took place.
  EXPECT_GE(order.front(), 0);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(RandomNameCopy, NeedsAStagedFileAndASuccessfulMove) {
  // The directory case shows that a name being present is not enough, it must be a file. The
  // read-only target lets the kill happen and then makes the move fail, so the copy and the
  // shortcut must not follow.
  const struct {
    const char* Name;
    bool bStagedFile, bStagedDirectory, bTargetReadOnly;
  } cases[] = {
      {"no staged file", false, false, false},
      {"a directory in its place", false, true, false},
      {"a move that fails", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TShortcutRun run;
    run.Os.AddFile(u"C:\\App\\tool.exe", "old",
                   c.bTargetReadOnly ? FileAttributeReadonly : FileAttributeArchive);
    if (c.bStagedDirectory) run.Os.AddDirectory(u"C:\\App\\tool.exe.uTMP");
    if (c.bStagedFile) run.Os.AddFile(u"C:\\App\\tool.exe.uTMP", "new");
    run.Perform({u"C:\\App\\tool.exe", u"1", u"exerandom", u"Tool.lnk"});
    // Only a staged file is worth a kill.
    EXPECT_EQ(run.First("CreateToolhelp32Snapshot") >= 0, c.bStagedFile);
    EXPECT_LT(run.First("CopyFileW"), 0);
    EXPECT_FALSE(run.Os.Exists(run.User(u"Tool.lnk")));
    EXPECT_EQ(run.Os.Content(u"C:\\App\\tool.exe"), "old");
  }
}

TEST(RandomNameCopy, WithoutALinkNameEndsTheRunAfterTheCopy) {
  TShortcutRun run;
  run.Os.AddFile(u"C:\\App\\tool.exe.uTMP", "new");
  try {
    // The missing name is noticed when the shortcut is due. The replacement and the dated copy are
    // done by then and stay, but no shortcut object has been created.
    run.Perform({u"C:\\App\\tool.exe", u"1", u"exerandom"});
    ADD_FAILURE() << "no error raised";
  } catch (const TRunError& error) {
    EXPECT_EQ(error.Kind(), TErrorKind::ekMissingField);
  }
  EXPECT_EQ(run.Os.Content(u"C:\\App\\tool.exe"), "new");
  EXPECT_TRUE(FindDatedCopy(run.Os).has_value());
  EXPECT_LT(run.First("CoCreateInstance"), 0);
}

TEST(ReplacementWithShortcut, MakesTheShortcutAlsoAfterAFailedMove) {
  for (bool bStaged : {true, false}) {
    SCOPED_TRACE(bStaged ? "staged" : "nothing staged");
    TShortcutRun run;
    run.Os.AddFile(u"C:\\App\\viewer.exe", "old");
    if (bStaged) run.Os.AddFile(u"C:\\App\\viewer.exe.uTMP", "new");
    // The name is used raw: its blank stays part of the file name.
    run.Perform({u"C:\\App\\viewer.exe", u"1", u" Viewer.LNK"});
    EXPECT_EQ(run.Os.Content(u"C:\\App\\viewer.exe"), bStaged ? "new" : "old");
    const auto link = run.Os.Shortcut(run.User(u" Viewer.LNK"));
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->Path, u"C:\\App\\viewer.exe");
    EXPECT_EQ(link->WorkingDirectory, u"C:\\App\\");
    // A staged file's move is noted first: the record's own calls are left out.
    std::vector<std::string> calls =
        run.Os.CallsNamed({"CreateToolhelp32Snapshot", "Sleep", "MoveFileExW", "ShellLink.Save"});
    std::erase_if(calls, [](const std::string& call) {
      return call.find("\\VelmorUpdater\\") != std::string::npos;
    });
    const std::string fresh = bStaged ? SecondFreshSuffix : FirstFreshSuffix;
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)", "Sleep(100)",
                         "MoveFileExW(C:\\App\\viewer.exe.uTMP, C:\\App\\viewer.exe, "
                         "MOVEFILE_REPLACE_EXISTING)",
                         "ShellLink.Save(" + ToUtf8(run.User(u" Viewer.LNK")) + fresh + ", FALSE)",
                         "MoveFileExW(" + ToUtf8(run.User(u" Viewer.LNK")) + fresh + ", " +
                             ToUtf8(run.User(u" Viewer.LNK")) + ", MOVEFILE_REPLACE_EXISTING)"}));
  }
}

TEST(ReplacementWithShortcut, RefusesANameWithoutLnkAfterTheMove) {
  TShortcutRun run;
  run.Os.AddFile(u"C:\\App\\viewer.exe.uTMP", "new");
  // The name contains .lnk but does not end in it. It is refused before OLE is started, while the
  // file has already been replaced.
  EXPECT_THROW(run.Perform({u"C:\\App\\viewer.exe", u"1", u"Viewer.lnk.bak"}), TRunError);
  EXPECT_EQ(run.Os.Content(u"C:\\App\\viewer.exe"), "new");
  EXPECT_FALSE(run.Os.Exists(run.User(u"Viewer.lnk.bak")));
  EXPECT_LT(run.First("OleInitialize"), 0);
  EXPECT_LT(run.First("CoCreateInstance"), 0);
}

TEST(ShortcutRestoration, EveryKeptShortcutGoesBackWhereverTheKeeplinkLineStands) {
  const struct {
    const char* Name;
    std::string Queue;
  } cases[] = {
      {"first line", "C:\\App\\main.exe|0|mainexe|keeplink|norestart\r\nC:\\App\\a.dll\r\n"},
      {"not the first line",
       "C:\\App\\a.dll\r\nC:\\App\\main.exe| 0 |MainExe |\tKEEPLINK|norestart\r\n"},
      {"two keeplink lines",
       "C:\\App\\main.exe|0|mainexe|keeplink|norestart\r\nC:\\App\\main.exe|0|mainexe|"
       "keeplink\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TShortcutRun run;
    // The common shortcut's target has a leading blank and other letter case. It still matches the
    // main program, and must come back with both.
    const TFakeShortcut user = RichShortcut(MainProgram),
                        common = RichShortcut(u" c:\\app\\MAIN.exe");
    run.Os.AddShortcut(run.User(u"Main.lnk"), user);
    run.Os.AddShortcut(run.Common(u"Main.lnk"), common);
    // The command line names no queue, so the run takes this file in the temporary directory.
    run.Os.AddFile(run.Os.TempPath + u"VelmorQueue.txt", c.Queue);
    run.Os.CommandLine = u"VelmorUpdater.exe C:\\App\\main.exe 2";
    EXPECT_EQ(RunProgram(), 0);
    // Each back at the target it had, as it was written.
    ExpectOnlyTargetChanged(run.Os, run.User(u"Main.lnk"), user.Path, user);
    ExpectOnlyTargetChanged(run.Os, run.Common(u"Main.lnk"), common.Path, common);
    // Two shortcuts are saved once on the way out and once on the way back. A second keeplink line
    // adds nothing, since by then they point at the updater and no longer match the main program.
    EXPECT_EQ(run.Os.CallsNamed({"ShellLink.Save"}).size(), 4u);
  }
}

TEST(ShortcutRestoration, AnEscapedErrorPointsTheShortcutsBackBeforeItsReport) {
  const struct {
    const char* Name;
    std::string ErrorLine;
  } cases[] = {
      {"exerandom without its link name", "C:\\App\\tool.exe|1|exerandom\r\n"},
      {"a link name without .lnk", "C:\\App\\tool.exe|1|Tool.lnk.bak\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TShortcutRun run;
    const TFakeShortcut user = RichShortcut(MainProgram);
    run.Os.AddShortcut(run.User(u"Main.lnk"), user);
    run.Os.AddShortcut(run.Common(u"Main.lnk"), user);
    // The exerandom line gets as far as its missing link name just when a staged file is there and
    // its move succeeds.
    run.Os.AddFile(u"C:\\App\\tool.exe.uTMP", "new");
    run.Os.AddFile(u"C:\\App\\left.dll.uTMP", "new");
    run.Os.AddFile(run.Os.TempPath + u"VelmorQueue.txt",
                   "C:\\App\\main.exe|0|mainexe|keeplink\r\n" + c.ErrorLine + "C:\\App\\b.dll\r\n");
    // Mode 0 asks for a relaunch, so the empty list of started programs at the end shows that the
    // error prevented it.
    run.Os.CommandLine = u"VelmorUpdater.exe C:\\App\\main.exe 0";
    EXPECT_EQ(RunProgram(), 1);
    ExpectOnlyTargetChanged(run.Os, run.User(u"Main.lnk"), MainProgram, user);
    ExpectOnlyTargetChanged(run.Os, run.Common(u"Main.lnk"), MainProgram, user);
    // A message box holds the program until the user closes it, so the shortcuts must be right
    // before it appears.
    EXPECT_LT(run.Last("ShellLink.Save"), run.First("MessageBoxW(0, E"));
    ASSERT_EQ(run.Os.MessageBoxes.size(), 1u);
    EXPECT_EQ(run.Os.MessageBoxes[0].Caption, u"Application Error");
    // Nothing else of the error path changes: no sweep, no relaunch.
    EXPECT_TRUE(run.Os.Exists(u"C:\\App\\left.dll.uTMP"));
    EXPECT_TRUE(run.Os.WinExecLines.empty());
  }
}

TEST(ShortcutRestoration, ComesAfterTheSweepAndBeforeTheRelaunch) {
  TShortcutRun run;
  run.Os.AddFile(u"C:\\App\\core.dll.uTMP", "new");
  // Main.lnk and Other.lnk both point at the updater, but just Main.lnk is in the kept list. The
  // list decides what is restored, not the target alone.
  run.Os.AddShortcut(run.User(u"Main.lnk"), RichShortcut(run.Os.ModuleFileName));
  run.Os.AddShortcut(run.User(u"Other.lnk"), RichShortcut(run.Os.ModuleFileName));
  // Pointed elsewhere since the keep-links step: not this program's to change.
  run.Os.AddShortcut(run.User(u"Moved.lnk"), RichShortcut(u"C:\\Else\\else.exe"));
  run.Store();
  RunState().FinishMode = fmRestart;
  // Of the three entries one still points at the updater, one has no file and one was moved
  // elsewhere. That leaves a single save.
  RunState().KeptLinks = {{run.User(u"Main.lnk"), MainProgram},
                          {run.User(u"Missing.lnk"), MainProgram},
                          {run.User(u"Moved.lnk"), MainProgram}};
  CompleteRun();
  EXPECT_EQ(run.Os.Shortcut(run.User(u"Main.lnk"))->Path, MainProgram);
  EXPECT_EQ(run.Os.Shortcut(run.User(u"Other.lnk"))->Path, run.Os.ModuleFileName);  // not kept
  EXPECT_EQ(run.Os.Shortcut(run.User(u"Moved.lnk"))->Path, u"C:\\Else\\else.exe");
  EXPECT_FALSE(run.Os.Exists(run.User(u"Missing.lnk")));
  EXPECT_EQ(run.Os.CallsNamed({"ShellLink.Save"}).size(), 1u);
  // The sweep moves the left-over staged file before the first shortcut is loaded, and the main
  // program starts after the last save.
  EXPECT_LT(run.First("MoveFileW(C:\\App\\core.dll.uTMP"), run.First("ShellLink.Load"));
  EXPECT_LT(run.Last("ShellLink.Save"), run.First("WinExec"));
  // Completion also gives up the store, so it is gone before the run state is reset.
  EXPECT_EQ(RunState().ShortcutLink, nullptr);
}

// A shortcut the shell has open for a moment refuses its write: tried again,
// it goes back; refused every time, it is left, for the record to keep.
TEST(ShortcutRestoration, AWriteRefusedIsTriedAgainAndOneNeverWrittenIsLeft) {
  const struct {
    const char* Name;
    int Refusals;  // of the move that puts the written shortcut in place
    bool bBack;
  } cases[] = {{"refused once", 1, true}, {"refused twice", 2, true}, {"always", 99, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TShortcutRun run;
    run.Os.AddShortcut(run.User(u"Main.lnk"), RichShortcut(run.Os.ModuleFileName));
    run.Store();
    RunState().KeptLinks = {{run.User(u"Main.lnk"), MainProgram}};
    int refusals = c.Refusals;
    run.Os.FailCall = [&](const std::string& call) -> uint32_t {
      return call.starts_with("MoveFileExW(" + ToUtf8(run.User(u"Main.lnk"))) && refusals-- > 0
                 ? ErrorSharingViolation
                 : 0;
    };
    const TKeptLinks left = RestoreKeptLinks();
    EXPECT_EQ(run.Os.Shortcut(run.User(u"Main.lnk"))->Path,
              c.bBack ? MainProgram : run.Os.ModuleFileName);
    EXPECT_EQ(left.size(), c.bBack ? 0u : 1u);
    // A refused move waits for a reader to let go, 19 pauses a write at
    // most; a write that still fails is tried again twice.
    EXPECT_EQ(run.Os.CallsNamed({"Sleep"}).size(),
              c.bBack ? std::size_t(c.Refusals) : 3 * 19u + 2u);
  }
}

TEST(ReferrerMode, CopiesNextToTheTargetsOfMatchingShortcutsUserDesktopFirst) {
  // Tried lists the copies attempted in order, Made the ones that succeed. They differ where a
  // target's subdirectory does not exist.
  const struct {
    std::u16string File;
    std::vector<std::u16string> Tried, Made;
  } cases[] = {
      {u"extra.dat",
       {u"D:\\Prog\\extra.dat", u"E:\\Two\\extra.dat"},
       {u"D:\\Prog\\extra.dat", u"E:\\Two\\extra.dat"}},
      {u"sub\\extra.dat",
       {u"D:\\Prog\\sub\\extra.dat", u"E:\\Two\\sub\\extra.dat"},
       {u"D:\\Prog\\sub\\extra.dat"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.File));
    TShortcutRun run;
    TFakePlatform& os = run.Os;
    const std::u16string home = ExtractFileDir(os.ModuleFileName);
    os.AddFile(home + u"extra.dat", "top");
    os.AddFile(home + u"sub\\extra.dat", "sub");
    // Shortcuts are matched by the file name of their target, whatever the directory or letter
    // case: C:\Other\App.exe finds D:\Prog\app.exe and E:\Two\App.EXE, but not other.exe.
    os.AddShortcut(run.User(u"A.lnk"), RichShortcut(u"D:\\Prog\\app.exe"));
    os.AddShortcut(run.User(u"N.lnk"), RichShortcut(u"D:\\None\\other.exe"));
    os.AddShortcut(run.Common(u"B.lnk"), RichShortcut(u"E:\\Two\\App.EXE"));
    // The subdirectory exists under D:\Prog and not under E:\Two, so the second copy of
    // sub\extra.dat fails. The run still returns 0 and shows no message.
    os.AddDirectory(u"D:\\Prog\\sub");
    os.AddDirectory(u"D:\\None");
    os.AddDirectory(u"E:\\Two");
    os.CommandLine = u"VelmorUpdater.exe referrer C:\\Other\\App.exe " + c.File;

    EXPECT_EQ(RunProgram(), 0);

    std::vector<std::string> tried;
    for (const std::u16string& to : c.Tried)
      tried.push_back("CopyFileW(" + ToUtf8(home + c.File) + ", " + ToUtf8(to) + ", FALSE)");
    EXPECT_EQ(os.CallsNamed({"CopyFileW"}), tried);
    for (const std::u16string& to : c.Made) EXPECT_EQ(os.Content(to), os.Content(home + c.File));
    EXPECT_FALSE(os.Exists(u"E:\\Two\\sub"));  // nothing creates it
    EXPECT_TRUE(os.MessageBoxes.empty());
  }
}

}  // namespace
}  // namespace velmor
