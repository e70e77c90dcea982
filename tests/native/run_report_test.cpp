// The run report a "<path>|6|report" line asks for, from whole runs against
// the fake: its exact lines, the error names of failed moves, an escaped
// error, the paths it refuses, and a run without one that stays as it was.
#include <gtest/gtest.h>

#include <regex>

#include "app/program.h"
#include "app/run_report.h"
#include "platform/errors.h"
#include "tests/native/archive_zip_builder.h"
#include "tests/native/report_lines.h"
#include "tests/native/test_support.h"

namespace velmor {
namespace {

// Runs the whole program against a fake Windows and compares the report it leaves with the exact
// lines expected. Run stores a queue and builds the command line, the program works through them,
// and Lines or Body reads the report back out of the fake's files. The tests of refused or
// unwritable report paths compare the log of system calls instead, against a run without a report.
// Run state outlives a run, so tests that run more than once reset it in between.
constexpr char16_t Self[] = u"\"C:\\Program Files\\Velmor\\VelmorUpdater.exe\" ";
constexpr char16_t Queue[] = u"C:\\Work\\queue.txt";
constexpr char16_t Report[] = u"C:\\Logs\\run.txt";

class RunReport : public TFakeTest {
 protected:
  // The calls, without what differs with the queue's text: the size read,
  // and the run's recovery record, named after the queue.
  std::vector<std::string> CallsBesidesTheQueueText() const {
    std::vector<std::string> calls = Calls();
    const std::regex queueHash("[0-9a-fA-F]{16}");
    for (std::string& call : calls)
      call = call.starts_with("ReadFile(") ? "ReadFile"
                                           : std::regex_replace(call, queueHash, "<queue>");
    return calls;
  }
  RunReport() {
    Os.AddDirectory(u"C:\\Logs");
    Os.AddDirectory(Os.UserDesktop);
    Os.AddDirectory(Os.CommonDesktop);
  }
  // The whole program on a queue file, the way the main program starts it.
  int Run(const std::string& queue, const std::u16string& finishMode = u"2") {
    Os.AddFile(Queue, queue);
    Os.CommandLine = Self + std::u16string(u"C:\\App\\main.exe ") + finishMode + u" " + Queue;
    return RunProgram();
  }
  // A replacement and an installer, then reportLine, run afresh with their
  // staged files: the calls besides the queue's text.
  static constexpr char TwoLines[] = "C:\\App\\core.dll\r\nC:\\App\\setup.exe|2|setup\r\n";
  // The calls that examine and open the report path, between the queue's
  // read and the run's markers, taken out of calls and given back.
  // The report is opened once the record's header and its next-logon
  // entry are made, before the look at the main program.
  static std::vector<std::string> TakeReportOpening(std::vector<std::string>& calls) {
    const auto to = std::find(calls.begin(), calls.end(), "FindFirstFileW(C:\\App\\main.exe)");
    const auto entry = std::find_if(std::make_reverse_iterator(to), calls.rend(),
                                    [](const std::string& call) {
                                      return call.starts_with("RegSetKeyValueW");
                                    });
    if (to == calls.end() || entry == calls.rend()) return {};
    const auto from = entry.base();
    std::vector<std::string> opening(from, to);
    calls.erase(from, to);
    return opening;
  }
  std::vector<std::string> CallsOfTwoLinesAnd(const std::string& reportLine) {
    ResetRunState();
    Forget();
    Os.RandomCounter = 0;  // the record's fresh names alike
    Os.AddFile(u"C:\\App\\core.dll.uTMP", "new");
    Os.AddFile(u"C:\\App\\setup.exe.uTMP", "MZ");
    Run(TwoLines + reportLine, u"0");
    return CallsBesidesTheQueueText();
  }
  // The path of tool.exe's dated copy, its number drawn at random.
  std::string DatedCopy() const {
    for (const std::u16string& name : Os.List(u"C:\\App"))
      if (name.starts_with(u"tool240315")) return "C:\\App\\" + U8(name);
    return {};
  }
  // The report's lines, each checked to end in CR LF.
  std::vector<std::string> Lines(const std::u16string& path = Report) const {
    return ReportLines(Os.Content(path));
  }
  std::vector<std::string> Body() const {
    std::vector<std::string> lines = Lines();
    if (lines.size() > 6) lines.erase(lines.begin(), lines.begin() + 6);  // the header
    return lines;
  }
};

TEST_F(RunReport, AFullRunWithEveryActionKind) {
  Os.AddFile(u"C:\\App\\main.exe", "MZ old");
  for (const char16_t* staged :
       {u"C:\\App\\main.exe.uTMP", u"C:\\App\\core.dll.uTMP", u"C:\\App\\tool.exe.uTMP",
        u"C:\\App\\app.exe.uTMP", u"C:\\App\\setup.exe.uTMP", u"C:\\App\\keep.exe.uTMP",
        u"C:\\App\\data.exe.uTMP", u"C:\\App\\inst.exe.uTMP", u"C:\\App\\svc.exe.uTMP",
        u"C:\\App\\left.txt.uTMP"})
    Os.AddFile(staged, "new");
  Os.AddFile(u"C:\\App\\pack.zip.uTMP", test::BuildZip({{"a.txt", "a"}, {"b.txt", "b"}}));
  Os.AddFile(u"C:\\App\\old.txt", "old");
  Os.AddShortcut(Os.UserDesktop + u"\\Main.lnk", {u"C:\\App\\main.exe"});
  Os.StartProcess(u"C:\\App\\svc.exe");
  Os.StartProcess(u"C:\\App\\agent.exe");
  Os.StartProcess(u"C:\\App\\agent.exe");
  // "rarsfx" runs even after a failed move: its start is the one that fails.
  Os.OnWinExec = [](const std::string& line, uint32_t) -> uint32_t {
    return line.find("gone.exe") != std::string::npos ? 2 : 33;
  };
  EXPECT_EQ(Run("C:\\App\\main.exe|0|mainexe|keeplink|restart\r\n"
                "C:\\App\\core.dll\r\n"
                "C:\\App\\tool.exe|1|exerandom|Tool.lnk\r\n"
                "C:\\App\\app.exe|1|App.lnk\r\n"
                "\r\n"
                "C:\\App\\setup.exe|2|nodeleteParam|/S\r\n"
                "C:\\App\\keep.exe|2|nodelete\r\n"
                "C:\\App\\data.exe|2|rarsfxnodelete\r\n"
                "C:\\App\\gone.exe|2|rarsfx\r\n"
                "C:\\App\\pack.zip|2|zip\r\n"
                "C:\\App\\inst.exe|2|setup\r\n"
                "C:\\App\\svc.exe|3|killexe\r\n"
                "C:\\App\\old.txt|4|deletefile\r\n"
                "C:\\App\\agent.exe|5|onlykillexe\r\n"
                "C:\\App\\x.dll|9|x\r\n"
                "C:\\Logs\\run.txt|6|report\r\n",
                u"0"),
            0);
  const std::string self = "C:\\Program Files\\Velmor\\VelmorUpdater.exe";
  const std::string link = "C:\\Users\\test\\Desktop\\Main.lnk";
  const std::string copy = DatedCopy();
  EXPECT_EQ(
      Lines(),
      (std::vector<std::string>{
          "VelmorUpdater 1.0.0 run report",
          "started: 2024-03-15 12:00:00",
          "command line: \"C:\\App\\main.exe\" \"0\" \"C:\\Work\\queue.txt\"",
          "queue: C:\\Work\\queue.txt",
          "finish mode: restart",
          "relaunch arguments: none",
          "  waiting until C:\\App\\main.exe can be opened for writing",
          "  wait for C:\\App\\main.exe ended after 2 ms",
          "line 1: main program replacement: C:\\App\\main.exe|0|mainexe|keeplink|restart",
          "  pointed the shortcut " + link + " at " + self,
          "  killed 0 processes named main.exe, 0 left",
          "  moved C:\\App\\main.exe.uTMP onto C:\\App\\main.exe",
          "line 2: plain replacement: C:\\App\\core.dll",
          "  moved C:\\App\\core.dll.uTMP onto C:\\App\\core.dll",
          "line 3: random-name copy: C:\\App\\tool.exe|1|exerandom|Tool.lnk",
          "  killed 0 processes named tool.exe, 0 left",
          "  moved C:\\App\\tool.exe.uTMP onto C:\\App\\tool.exe",
          "  copied C:\\App\\tool.exe to " + copy,
          "  created the shortcut C:\\Users\\test\\Desktop\\Tool.lnk to " + copy,
          "line 4: replacement with desktop shortcut: C:\\App\\app.exe|1|App.lnk",
          "  killed 0 processes named app.exe, 0 left",
          "  moved C:\\App\\app.exe.uTMP onto C:\\App\\app.exe",
          "  created the shortcut C:\\Users\\test\\Desktop\\App.lnk to C:\\App\\app.exe",
          "line 6: installer with parameters: C:\\App\\setup.exe|2|nodeleteParam|/S",
          "  moved C:\\App\\setup.exe.uTMP onto C:\\App\\setup.exe",
          "  started hidden: \"C:\\App\\setup.exe\" /S",
          "  waiting until C:\\App\\setup.exe can be opened for writing",
          "  wait for C:\\App\\setup.exe ended after 2 ms",
          "line 7: installer kept: C:\\App\\keep.exe|2|nodelete",
          "  moved C:\\App\\keep.exe.uTMP onto C:\\App\\keep.exe",
          "  started hidden: \"C:\\App\\keep.exe\" \"C:\\App\\main.exe\"",
          "  waiting until C:\\App\\keep.exe can be opened for writing",
          "  wait for C:\\App\\keep.exe ended after 2 ms",
          "line 8: self-extracting archive after a successful move: "
          "C:\\App\\data.exe|2|rarsfxnodelete",
          "  moved C:\\App\\data.exe.uTMP onto C:\\App\\data.exe",
          "  started hidden: \"C:\\App\\data.exe\" \"-dC:\\App\"",
          "  waiting until C:\\App\\data.exe can be opened for writing",
          "  wait for C:\\App\\data.exe ended after 2 ms",
          "line 9: self-extracting archive: C:\\App\\gone.exe|2|rarsfx",
          "  not moved C:\\App\\gone.exe.uTMP onto C:\\App\\gone.exe: error 2 (file not found)",
          "  not started: \"C:\\App\\gone.exe\" \"-dC:\\App\": error 2 (file not found)",
          "  waiting until C:\\App\\gone.exe can be opened for writing",
          "  wait for C:\\App\\gone.exe ended after 2 ms",
          "  the line failed",
          "line 10: zip archive: C:\\App\\pack.zip|2|zip",
          "  moved C:\\App\\pack.zip.uTMP onto C:\\App\\pack.zip",
          "  extracted 2 files from C:\\App\\pack.zip",
          "  deleted C:\\App\\pack.zip",
          "line 11: installer: C:\\App\\inst.exe|2|setup",
          "  moved C:\\App\\inst.exe.uTMP onto C:\\App\\inst.exe",
          "  started hidden: \"C:\\App\\inst.exe\" \"C:\\App\\main.exe\"",
          "  waiting until C:\\App\\inst.exe can be opened for writing",
          "  wait for C:\\App\\inst.exe ended after 2 ms",
          "  deleted C:\\App\\inst.exe",
          "line 12: kill then replace: C:\\App\\svc.exe|3|killexe",
          "  killed 1 process named svc.exe, 0 left",
          "  moved C:\\App\\svc.exe.uTMP onto C:\\App\\svc.exe",
          "line 13: delete file: C:\\App\\old.txt|4|deletefile",
          "  deleted C:\\App\\old.txt",
          "line 14: kill only: C:\\App\\agent.exe|5|onlykillexe",
          "  killed 2 processes named agent.exe, 0 left",
          "line 15: nothing: C:\\App\\x.dll|9|x",
          "line 16: report: C:\\Logs\\run.txt|6|report",
          "sweep: C:\\App\\*.uTMP",
          "  moved C:\\App\\left.txt.uTMP onto C:\\App\\left.txt",
          "restoration: 1 shortcut",
          "  pointed the shortcut " + link + " at C:\\App\\main.exe",
          "result: failed 1 of 15 lines",
          "relaunch: started not elevated, as this updater runs: \"C:\\App\\main.exe\" ",
      }));
}

TEST_F(RunReport, AFailedMoveNamesItsWindowsError) {
  struct TCase {
    const char* Name;
    std::function<THandleValue(fake::TFakePlatform&)> Arrange;  // a handle held, or 0
    std::string Step;
    const char* Result;  // the sweep cannot move a held file either
  } cases[] = {
      {"held",
       [](fake::TFakePlatform& os) {
         return os.HoldOpen(u"C:\\App\\data.txt", GenericRead, FileShareRead);
       },
       "error 5 (access denied)", "result: failed 1 of 3 lines, 1 staged file left"},
      {"staged file held",
       [](fake::TFakePlatform& os) {
         return os.HoldOpen(u"C:\\App\\data.txt.uTMP", GenericRead, FileShareRead);
       },
       "error 32 (sharing violation)", "result: failed 1 of 3 lines, 1 staged file left"},
      {"read-only",
       [](fake::TFakePlatform& os) {
         os.SetFileAttributesW(u"C:\\App\\data.txt", FileAttributeReadonly);
         return THandleValue{0};
       },
       "error 5 (access denied)", "result: failed 1 of 3 lines"},
      {"not staged",
       [](fake::TFakePlatform& os) {
         os.DeleteFileW(u"C:\\App\\data.txt.uTMP");
         return THandleValue{0};
       },
       "error 2 (file not found)", "result: failed 1 of 3 lines"},
  };
  for (const TCase& c : cases) {
    ResetRunState();
    Os.AddFile(u"C:\\App\\data.txt", "old");
    Os.AddFile(u"C:\\App\\data.txt.uTMP", "new");
    Os.AddFile(u"C:\\App\\core.dll.uTMP", "new");
    const THandleValue held = c.Arrange(Os);
    Run("C:\\App\\data.txt\r\nC:\\App\\core.dll\r\nC:\\Logs\\run.txt|6|report\r\n");
    const std::vector<std::string> lines = Lines();
    ASSERT_GE(lines.size(), 8u) << c.Name;
    EXPECT_EQ(lines[6], "line 1: plain replacement: C:\\App\\data.txt") << c.Name;
    EXPECT_EQ(lines[7], "  not moved C:\\App\\data.txt.uTMP onto C:\\App\\data.txt: " + c.Step)
        << c.Name;
    EXPECT_EQ(lines[8], "  the line failed") << c.Name;
    EXPECT_EQ(lines.back(), c.Result) << c.Name;
    if (held) Os.CloseHeld(held);
  }
}

// A deletion, a dated copy or a desktop shortcut that did not happen is a
// failed line like a failed move; a file to delete that is not there is not.
TEST_F(RunReport, AStepThatDidNotHappenFailsItsLine) {
  struct TCase {
    const char* Name;
    std::string Line;
    std::string Fails;  // the call made to fail, with its error; empty: none
    std::string Step;
    const char* Result;
  } cases[] = {
      {"read-only file to delete", "C:\\App\\old.txt|4|deletefile", "",
       "  not deleted C:\\App\\old.txt: error 5 (access denied)", "result: failed 1 of 2 lines"},
      {"no file to delete", "C:\\App\\none.txt|4|deletefile", "",
       "  not deleted C:\\App\\none.txt: error 2 (file not found)", "result: ok"},
      {"archive not deleted", "C:\\App\\pack.zip|2|zip", "DeleteFileW(C:\\App\\pack.zip)",
       "  not deleted C:\\App\\pack.zip: error 5 (access denied)", "result: failed 1 of 2 lines"},
      {"dated copy not made", "C:\\App\\tool.exe|1|exerandom|Tool.lnk", "CopyFileW(",
       "  not copied C:\\App\\tool.exe to", "result: failed 1 of 2 lines"},
      {"shortcut not saved", "C:\\App\\app.exe|1|App.lnk", "ShellLink.Save(",
       "  could not create the shortcut", "result: failed 1 of 2 lines"},
  };
  for (const TCase& c : cases) {
    ResetRunState();
    Forget();
    Os.AddFile(u"C:\\App\\old.txt", "old", FileAttributeReadonly);
    Os.AddFile(u"C:\\App\\pack.zip.uTMP", test::BuildZip({{"a.txt", "a"}}));
    Os.AddFile(u"C:\\App\\tool.exe.uTMP", "new");
    Os.AddFile(u"C:\\App\\app.exe.uTMP", "new");
    Os.FailCall = [&](const std::string& call) -> uint32_t {
      return !c.Fails.empty() && call.starts_with(c.Fails) ? ErrorAccessDenied : 0;
    };
    Run(c.Line + "\r\nC:\\Logs\\run.txt|6|report\r\n");
    Os.FailCall = nullptr;
    const std::vector<std::string> lines = Lines();
    const auto step = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with(c.Step);
    });
    EXPECT_NE(step, lines.end()) << c.Name;
    EXPECT_EQ(lines.back(), c.Result) << c.Name;
  }
}

// The sweep's old file stepped aside and a move failed: the old file comes
// back through a refusal that passes, and one that does not pass lets the
// new file take the name; what stays aside is said, and fails the result as
// a staged file left does.
TEST_F(RunReport, TheSweepPutsTheOldFileBackThroughARefusedMoveAndSaysWhatStaysAside) {
  const std::string staged = "C:\\App\\left.txt.uTMP", destination = "C:\\App\\left.txt",
                    aside = "C:\\App\\left.txt.uOLD4242";
  const std::string moveIn = "MoveFileW(" + staged + ", " + destination + ")",
                    moveBack = "MoveFileW(" + aside + ", " + destination + ")",
                    deleteAside = "DeleteFileW(" + aside + ")";
  const std::string leftAside = "  left aside for the next start: " + aside,
                    moved = "  moved " + staged + " onto " + destination,
                    leftStaged = "  left in place: " + staged + " onto " + destination,
                    failed = "result: failed 0 of 1 lines, 1 staged file left";
  constexpr int Always = 1000;
  struct TCase {
    const char* Name;
    std::map<std::string, int> Refusals;  // by call, how many times it fails
    const char* Destination;              // nullptr: nothing stands there
    bool bAside, bStaged;
    std::vector<std::string> Said;  // the sweep's lines after its pattern, and the result
  } cases[] = {
      {"the move in and the move back fail once",
       {{moveIn, 1}, {moveBack, 1}}, "old", false, true, {leftStaged, failed}},
      {"the old file cannot be deleted, its move back fails once",
       {{deleteAside, Always}, {moveBack, 1}}, "old", false, true, {leftStaged, failed}},
      {"the move back never passes: the new file takes the name",
       {{moveIn, 1}, {moveBack, Always}}, "new", true, false,
       {leftAside, moved, "result: failed 0 of 1 lines, 1 old file left for the next start"}},
      {"neither moves", {{moveIn, Always}, {moveBack, Always}}, nullptr, true, true,
       {leftAside, leftStaged, failed + ", 1 old file left for the next start"}},
  };
  for (const TCase& c : cases) {
    ResetRunState();
    Os.AddFile(u"C:\\App\\left.txt", "old");
    Os.AddFile(u"C:\\App\\left.txt.uTMP", "new");
    std::map<std::string, int> refusals = c.Refusals;
    Os.FailCall = [&](const std::string& call) -> uint32_t {
      const auto refusal = refusals.find(call);
      return refusal != refusals.end() && refusal->second-- > 0 ? ErrorSharingViolation : 0;
    };
    Run("C:\\Logs\\run.txt|6|report\r\n");
    Os.FailCall = nullptr;
    EXPECT_EQ(Os.Exists(u"C:\\App\\left.txt"), c.Destination != nullptr) << c.Name;
    if (c.Destination) {
      EXPECT_EQ(Os.Content(u"C:\\App\\left.txt"), c.Destination) << c.Name;
    }
    EXPECT_EQ(Os.Exists(u"C:\\App\\left.txt.uOLD4242"), c.bAside) << c.Name;
    EXPECT_EQ(Os.Exists(u"C:\\App\\left.txt.uTMP"), c.bStaged) << c.Name;
    const std::vector<std::string> lines = Lines();
    auto step = std::find(lines.begin(), lines.end(), "sweep: C:\\App\\*.uTMP");
    ASSERT_NE(step, lines.end()) << c.Name;
    std::vector<std::string> said;
    while (++step != lines.end() && step->starts_with("  ")) said.push_back(*step);
    said.push_back(ResultLine(Os.Content(Report)));
    EXPECT_EQ(said, c.Said) << c.Name;
    for (const char16_t* name : {u"C:\\App\\left.txt", u"C:\\App\\left.txt.uTMP",
                                 u"C:\\App\\left.txt.uOLD4242"})
      Os.DeleteFileW(name);
  }
}

TEST_F(RunReport, AFailedExtractionSaysTheArchiveIsKept) {
  test::TTestEntry damaged{"b.txt", "bee"};
  damaged.Crc = 1;
  Os.AddFile(u"C:\\App\\pack.zip.uTMP", test::BuildZip({{"a.txt", "a"}, damaged}));
  Run("C:\\App\\pack.zip|2|zip\r\nC:\\Logs\\run.txt|6|report\r\n");
  EXPECT_EQ(Body(), (std::vector<std::string>{
                        "line 1: zip archive: C:\\App\\pack.zip|2|zip",
                        "  moved C:\\App\\pack.zip.uTMP onto C:\\App\\pack.zip",
                        "  not extracted C:\\App\\pack.zip after 1 file: b.txt: CRC-32 mismatch",
                        "  kept C:\\App\\pack.zip: its extraction failed",
                        "  the line failed",
                        "line 2: report: C:\\Logs\\run.txt|6|report",
                        "sweep: C:\\App\\*.uTMP",
                        "relaunch: none (finish mode norestart)",
                        "result: failed 1 of 2 lines",
                    }));
}

TEST_F(RunReport, AnEscapedErrorIsTheLastLine) {
  Os.AddFile(u"C:\\App\\tool.exe.uTMP", "new");
  EXPECT_EQ(
      Run("C:\\Logs\\run.txt|6|report\r\nC:\\App\\tool.exe|1|exerandom\r\nC:\\App\\a.dll\r\n"), 1);
  const std::string copy = DatedCopy();
  EXPECT_EQ(Body(),
            (std::vector<std::string>{
                "line 1: report: C:\\Logs\\run.txt|6|report",
                "line 2: random-name copy: C:\\App\\tool.exe|1|exerandom",
                "  killed 0 processes named tool.exe, 0 left",
                "  moved C:\\App\\tool.exe.uTMP onto C:\\App\\tool.exe",
                "  copied C:\\App\\tool.exe to " + copy,
                "result: error EMissingField: The queue line has 3 fields and lacks Extra1.",
            }));
  ASSERT_EQ(Os.MessageBoxes.size(), 1u);  // the box comes after the report's last line
}

TEST_F(RunReport, TheFirstReportLineCountsAndFieldsCannotBreakItsLines) {
  // A lone line feed does not end a queue line, so it reaches the file name. The report writes it
  // as <0A>, since the raw character would split one entry in two.
  Os.AddFile(u"C:\\App\\a\nb.dll.uTMP", "new");
  // The word report is matched without regard to case, so the third line is a report line as well.
  // It is listed but creates nothing, because run.txt came first.
  Run("C:\\App\\a\nb.dll\r\nC:\\Logs\\run.txt|6|report\r\nC:\\Logs\\second.txt|6|REPORT\r\n");
  EXPECT_FALSE(Os.Exists(u"C:\\Logs\\second.txt"));
  EXPECT_EQ(Body(), (std::vector<std::string>{
                        "line 1: plain replacement: C:\\App\\a<0A>b.dll",
                        "  moved C:\\App\\a<0A>b.dll.uTMP onto C:\\App\\a<0A>b.dll",
                        "line 2: report: C:\\Logs\\run.txt|6|report",
                        "line 3: report: C:\\Logs\\second.txt|6|REPORT",
                        "sweep: C:\\App\\*.uTMP",
                        "relaunch: none (finish mode norestart)",
                        "result: ok",
                    }));
}

// An application started by the relaunch reads its report before its
// message loop, while WinExec still waits: the result is there by then, and
// a relaunch that fails says so after it. A staged file the sweep leaves
// fails the result.
TEST_F(RunReport, TheResultComesBeforeTheRelaunchAndCountsWhatTheSweepLeft) {
  const std::string started =
      "relaunch: started not elevated, as this updater runs: \"C:\\App\\main.exe\" ";
  struct TCase {
    const char* Name;
    const char16_t* FinishMode;
    uint32_t StartResult;
    bool bHoldStaged;
    std::vector<std::string> AtRelaunch;  // the report's last lines, closed
    std::vector<std::string> After;       // what the report gains after it
  } cases[] = {
      {"started",
       u"0",
       33,
       false,
       {"sweep: C:\\App\\*.uTMP", "  moved C:\\App\\left.txt.uTMP onto C:\\App\\left.txt",
        "result: ok"},
       {started}},
      {"not started",
       u"0",
       2,
       false,
       {"  moved C:\\App\\left.txt.uTMP onto C:\\App\\left.txt", "result: ok"},
       {"relaunch: not started \"C:\\App\\main.exe\" : error 2 (file not found)"}},
      {"out of resources",
       u"0",
       0,
       false,
       {"  moved C:\\App\\left.txt.uTMP onto C:\\App\\left.txt", "result: ok"},
       {"relaunch: not started \"C:\\App\\main.exe\" : out of memory or resources"}},
      {"external setup", u"1", 33, false, {"  deleted C:\\App\\main.exe", "result: ok"}, {started}},
      {"staged file left",
       u"0",
       33,
       true,
       {"  left in place: C:\\App\\left.txt.uTMP onto C:\\App\\left.txt",
        "result: failed 0 of 2 lines, 1 staged file left"},
       {started}},
  };
  for (const TCase& c : cases) {
    ResetRunState();
    Os.AddFile(u"C:\\App\\main.exe", "MZ");
    Os.AddFile(u"C:\\App\\core.dll.uTMP", "new");
    Os.AddFile(u"C:\\App\\left.txt.uTMP", "new");
    const THandleValue held =
        c.bHoldStaged ? Os.HoldOpen(u"C:\\App\\left.txt.uTMP", GenericRead, FileShareRead) : 0;
    std::vector<std::string> atRelaunch;
    bool bClosedAtRelaunch = false;
    Os.OnWinExec = [&](const std::string&, uint32_t) {
      atRelaunch = Lines();
      // As the application opens it: sharing reading only, so not while the
      // updater still writes.
      const THandleValue reader =
          Os.CreateFileW(Report, GenericRead, FileShareRead, OpenExisting, FileAttributeNormal);
      bClosedAtRelaunch = reader != InvalidHandleValue;
      if (bClosedAtRelaunch) Os.CloseHandle(reader);
      return c.StartResult;
    };
    Run("C:\\App\\core.dll\r\nC:\\Logs\\run.txt|6|report\r\n", c.FinishMode);
    ASSERT_GE(atRelaunch.size(), c.AtRelaunch.size()) << c.Name;
    EXPECT_EQ(
        std::vector<std::string>(
            atRelaunch.end() - static_cast<std::ptrdiff_t>(c.AtRelaunch.size()), atRelaunch.end()),
        c.AtRelaunch)
        << c.Name;
    std::vector<std::string> expected = atRelaunch;
    expected.insert(expected.end(), c.After.begin(), c.After.end());
    EXPECT_EQ(Lines(), expected) << c.Name;
    EXPECT_TRUE(bClosedAtRelaunch) << c.Name;
    if (held) Os.CloseHeld(held);
    Os.DeleteFileW(u"C:\\App\\left.txt.uTMP");
  }
}

// The report is opened before the wait, so a run that hangs there shows it.
TEST_F(RunReport, AWaitThatHasNotEndedIsTheLastLine) {
  Os.AddFile(u"C:\\App\\main.exe", "MZ");
  Os.AddFile(u"C:\\App\\setup.exe.uTMP", "MZ");
  std::vector<std::string> seen;
  // The hook runs inside the program's waits and reads the report while the run is still going.
  // Content in setup.exe means its move is done, so sleeps in the earlier wait for main.exe are
  // passed over, and seen.empty() keeps the first look.
  Os.OnSleep = [&](uint32_t) {
    if (seen.empty() && Os.Content(u"C:\\App\\setup.exe") == "MZ") seen = Lines();
  };
  // Mode 0 brings the wait for the main program, which must be the first entry after the six
  // header lines.
  Run("C:\\App\\setup.exe|2|nodelete\r\nC:\\Logs\\run.txt|6|report\r\n", u"0");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "  waiting until C:\\App\\setup.exe can be opened for writing");
  EXPECT_EQ(Lines()[6], "  waiting until C:\\App\\main.exe can be opened for writing");
}

TEST_F(RunReport, RefusedPathsLeaveTheRunAsItWas) {
  Os.AddFile(u"C:\\App\\main.exe", "MZ");
  const std::vector<std::string> without = CallsOfTwoLinesAnd("");
  Os.AddFile(u"C:\\Logs\\held.txt.uTMP", "staged for it");
  Os.AddDirectory(u"C:\\Work\\sub");
  Os.ShortNames[u"C:\\WORK~1"] = u"C:\\Work";
  Os.AddFile(u"C:\\Users\\test\\secret.txt", "the user's");
  Os.AddSymbolicLink(u"C:\\Logs\\link.txt", u"C:\\Users\\test\\secret.txt");
  for (const char* refused :
       {"C:\\Work\\queue.txt", "c:\\work\\QUEUE.TXT", "C:\\App\\core.dll", "C:\\App\\core.dll.uTMP",
        "C:\\App\\setup.exe", "C:\\App\\main.exe", "C:\\Logs\\run.uTmp", "C:\\Logs\\held.txt",
        // The same names spelt otherwise, and a link planted at the name.
        "C:\\Work\\.\\queue.txt", "C:\\Work\\sub\\..\\queue.txt", "C:\\WORK~1\\queue.txt",
        "C:\\App\\.\\core.dll", "C:\\Logs\\link.txt"}) {
    const std::string reportLine = std::string(refused) + "|6|report\r\n";
    std::vector<std::string> calls = CallsOfTwoLinesAnd(reportLine);
    // The path is examined; a refused report is created nowhere.
    for (const std::string& call : TakeReportOpening(calls))
      EXPECT_FALSE(call.starts_with("CreateFileW") || call.starts_with("MoveFileExW"))
          << refused << ": " << call;
    EXPECT_EQ(calls, without) << refused;
    EXPECT_EQ(Os.Content(u"C:\\Work\\queue.txt"), TwoLines + reportLine) << refused;
  }
  EXPECT_EQ(Os.Content(u"C:\\Logs\\held.txt.uTMP"), "staged for it");
  EXPECT_EQ(Os.Content(u"C:\\Users\\test\\secret.txt"), "the user's");
  EXPECT_FALSE(Os.Exists(u"C:\\Logs\\held.txt"));
  EXPECT_FALSE(Os.Exists(u"C:\\Logs\\run.uTmp"));
}

TEST_F(RunReport, AReportThatCannotBeWrittenChangesNothing) {
  const std::vector<std::string> without = CallsOfTwoLinesAnd("");
  Os.AddDirectory(u"C:\\Logs\\dir");
  Os.AddFile(u"C:\\Logs\\hidden.txt", "x", FileAttributeHidden);
  Os.AddFile(u"C:\\Logs\\held.txt", "x");
  const THandleValue held = Os.HoldOpen(u"C:\\Logs\\held.txt", GenericRead, FileShareRead);
  for (const char* path :
       {"C:\\None\\run.txt", "C:\\Logs\\dir", "C:\\Logs\\hidden.txt", "C:\\Logs\\held.txt", ""}) {
    std::vector<std::string> calls = CallsOfTwoLinesAnd(std::string(path) + "|6|report\r\n");
    // The examination of the path and the failed opening, at once after the
    // queue is read, are all the run does more.
    const std::vector<std::string> opening = TakeReportOpening(calls);
    EXPECT_FALSE(opening.empty()) << path;
    EXPECT_EQ(calls, without) << path;
  }
  Os.CloseHeld(held);
  EXPECT_EQ(Os.Content(u"C:\\Logs\\held.txt"), "x");
}

// A run cut off between the report's fresh file and its move over the
// report left the fresh file: the next report removes it, and nothing else.
TEST_F(RunReport, AFreshFileThatACutOffRunLeftGoesWithTheNextReport) {
  Os.AddFile(u"C:\\Logs\\~0123456789abcdef0123456789abcdef.new", "half");
  Os.AddFile(u"C:\\Logs\\~theirs.new", "theirs");
  Os.AddFile(u"C:\\App\\core.dll.uTMP", "new");
  Run("C:\\App\\core.dll\r\nC:\\Logs\\run.txt|6|report\r\n");
  EXPECT_EQ(Os.List(u"C:\\Logs"), (std::vector<std::u16string>{u"run.txt", u"~theirs.new"}));
  EXPECT_NE(Os.Content(Report).find("result: "), std::string::npos);
}

// The report's fresh file cannot take the report's place, and its removal fails once: the
// removal is tried again, and nothing is left where the report would be.
TEST_F(RunReport, AFreshFileThatCannotTakeTheReportsPlaceGoes) {
  int removals = 0;
  Os.FailCall = [&](const std::string& call) -> uint32_t {
    if (call.starts_with("MoveFileExW(C:\\Logs\\~")) return ErrorAccessDenied;
    return call.starts_with("DeleteFileW(C:\\Logs\\~") && removals++ == 0 ? ErrorSharingViolation
                                                                           : 0;
  };
  Os.AddFile(u"C:\\App\\core.dll.uTMP", "new");
  Run("C:\\App\\core.dll\r\nC:\\Logs\\run.txt|6|report\r\n");
  EXPECT_EQ(removals, 2);
  EXPECT_TRUE(Os.List(u"C:\\Logs").empty());
  EXPECT_EQ(Os.Content(u"C:\\App\\core.dll"), "new");
}

}  // namespace
}  // namespace velmor
