// A run cut off at every single operation, then started again with the same
// command line and queue: the second start finishes it, and the end state is
// that of a run never cut off.
#include "app/queue/run_recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>

#include "app/directory_lock.h"
#include "app/program.h"
#include "platform/text.h"
#include "tests/fake/fake_platform.h"
#include "tests/native/archive_zip_builder.h"
#include "tests/native/cut_off.h"
#include "tests/native/report_lines.h"
#include "tests/native/shortcut_fakes.h"
#include "app/queue/run_record.h"
#include "velmor/run_record_name.h"
#include <functional>

namespace velmor {
namespace {

using fake::TFakePlatform;
using fake::TFakeShortcut;

const std::u16string Main = u"C:\\App\\main.exe";
// A record as another command line and queue left it.
const std::u16string OtherRecord =
    u"C:\\Users\\test\\AppData\\Local\\Temp\\VelmorUpdater-0123456789abcdef.run";

// A record, or a fresh file of one, in the state directory of either
// updater or in the former place, the temp directory.
bool AnyRecord(const TFakePlatform& os) {
  for (const std::u16string& name : os.List(os.TempPath.substr(0, os.TempPath.size() - 1)))
    if (name.starts_with(u"VelmorUpdater-")) return true;
  for (const std::u16string& appData : {os.CommonAppData, os.LocalAppData})
    if (!os.List(appData + u"\\VelmorUpdater").empty()) return true;
  return false;
}
constexpr char Queue[] =
    "C:\\App\\main.exe|0|mainexe|keeplink|norestart\r\n"
    "C:\\App\\core.dll\r\n"
    "C:\\App\\setup.exe|2|nodeleteParam|/S\r\n"
    "C:\\App\\tool.exe|3|killexe\r\n"
    "C:\\App\\data.zip|2|zip\r\n"
    "C:\\App\\tool.exe|1|exerandom|Tool.lnk\r\n"
    "C:\\App\\gone.txt|4|deletefile\r\n";

// One machine: the application before its update, its shortcuts on both
// desktops, the staged files and the queue. The installer, when started,
// leaves its mark and counts its starts.
class TMachine {
 public:
  TMachine() {
    Os.bElevated = true;  // VelmorUpdater.exe, as its manifest asks
    Os.AddDirectory(Os.UserDesktop);
    Os.AddDirectory(Os.CommonDesktop);
    Os.AddFile(Main, "old main");
    Os.AddFile(Main + u".uTMP", "new main");
    Os.AddFile(u"C:\\App\\core.dll", "old core");
    Os.AddFile(u"C:\\App\\core.dll.uTMP", "new core");
    Os.AddFile(u"C:\\App\\setup.exe.uTMP", "setup");
    Os.AddFile(u"C:\\App\\tool.exe", "old tool");
    Os.AddFile(u"C:\\App\\tool.exe.uTMP", "new tool");
    Os.AddFile(u"C:\\App\\data.zip.uTMP",
               test::BuildZip({{"data/a.txt", "a"}, {"data/b.txt", "b"}}));
    Os.AddFile(u"C:\\App\\gone.txt", "gone");
    Os.AddFile(u"C:\\App\\left.dll", "old left");
    Os.AddFile(u"C:\\App\\left.dll.uTMP", "new left");  // for the sweep
    Os.AddShortcut(Os.UserDesktop + u"\\Main.lnk", RichShortcut(Main));
    Os.AddShortcut(Os.CommonDesktop + u"\\Main.lnk", RichShortcut(u" c:\\app\\MAIN.exe"));
    Os.AddFile(Os.TempPath + u"VelmorQueue.txt", Queue);
    Os.CommandLine = u"VelmorUpdater.exe C:\\App\\main.exe 2";
    Os.OnWinExec = [this](const std::string& line, uint32_t) -> uint32_t {
      if (line.find("setup.exe") != std::string::npos) {
        ++InstallerStarts;
        Os.AddFile(u"C:\\App\\installed.txt", "installed");
      }
      return 33;
    };
  }

  // Every file and shortcut target the run can touch, and what stands there.
  std::map<std::u16string, std::string> State() const {
    std::map<std::u16string, std::string> state;
    for (const std::u16string& directory :
         {std::u16string(u"C:\\App"), std::u16string(u"data"), Os.UserDesktop, Os.CommonDesktop,
          Os.TempPath.substr(0, Os.TempPath.size() - 1)})
      for (const std::u16string& name : Os.List(directory)) {
        const std::u16string path = directory + u"\\" + name;
        const auto link = Os.Shortcut(path);
        // The dated copy's name holds a random number: only its shape counts.
        const bool bDated = name.rfind(u"tool24", 0) == 0 && name.size() > 10;
        state[bDated ? u"C:\\App\\<dated copy>" : path] =
            link ? "-> " + ToUtf8(link->Path) : Os.Content(path);
      }
    return state;
  }

  int Run() {
    ResetRunState();
    return RunProgram();
  }

  TFakePlatform Os;
  int InstallerStarts = 0;
};

TEST(CutOffRun, TheNextStartFinishesARunCutOffAtAnyOperation) {
  TMachine uncut;
  ASSERT_EQ(uncut.Run(), 0);
  const std::size_t operations = uncut.Os.Calls.size();
  const std::map<std::u16string, std::string> expected = uncut.State();
  ASSERT_EQ(expected.at(Main), "new main");
  ASSERT_EQ(expected.at(uncut.Os.UserDesktop + u"\\Main.lnk"), "-> C:\\App\\main.exe");
  ASSERT_EQ(expected.at(u"C:\\App\\installed.txt"), "installed");
  ASSERT_EQ(expected.at(u"data\\a.txt"), "a");
  ASSERT_FALSE(AnyRecord(uncut.Os));

  int doubleStarts = 0;
  for (std::size_t cut = 1; cut < operations; ++cut) {
    SCOPED_TRACE("cut off at operation " + std::to_string(cut));
    TMachine machine;
    const std::string where = CutOffAt(machine, cut);
    if (where.empty()) continue;  // only releases were left to cut off at
    // The process is gone: its handles with it.
    EXPECT_EQ(machine.Os.OpenHandles(), 0u) << where;

    EXPECT_EQ(machine.Run(), 0) << where;
    EXPECT_EQ(machine.State(), expected) << where;
    // At least once, never silently zero times; twice at most.
    EXPECT_GE(machine.InstallerStarts, 1) << where;
    EXPECT_LE(machine.InstallerStarts, 2) << where;
    doubleStarts += machine.InstallerStarts == 2;
    EXPECT_EQ(machine.Os.OpenHandles(), 0u) << where;
  }
  // A cut between the note of the installer's start and the note of its end
  // starts it again: it may have run or not.
  std::cout << "cut off at " << operations - 1 << " operations; the installer started twice after "
            << doubleStarts << " of them\n";
}

// A cut between a line's move and its archive attribute: the next start
// gives it, and the archive staged read-only is extracted and deleted as an
// uncut run does.
TEST(CutOffRun, AMoveCutOffBeforeItsAttributeGetsItFromTheNextStart) {
  const auto readOnlyArchive = [](TMachine& machine) {
    machine.Os.AddFile(u"C:\\App\\data.zip.uTMP",
                       test::BuildZip({{"data/a.txt", "a"}, {"data/b.txt", "b"}}),
                       FileAttributeReadonly);
  };
  TMachine uncut;
  readOnlyArchive(uncut);
  ASSERT_EQ(uncut.Run(), 0);
  ASSERT_FALSE(uncut.Os.Exists(u"C:\\App\\data.zip"));

  TMachine machine;
  readOnlyArchive(machine);
  machine.Os.OnCall = [](const std::string& call) {
    if (call == "SetFileAttributesW(C:\\App\\data.zip, 0x20)") throw TCutOff{};
  };
  EXPECT_THROW(machine.Run(), TCutOff);
  machine.Os.OnCall = nullptr;
  ASSERT_EQ(machine.Run(), 0);
  EXPECT_EQ(machine.State(), uncut.State());
}

const std::u16string ReportPath = u"C:\\Reports\\run.txt";

// Cuts a machine that prepare makes at each of its uncut run's operations,
// starts it again, and gives check each report of a start that continued the
// cut-off run (one whose record held its header), with where the cut fell.
// The cut-off run starts 2024-03-04 04:26:40 UTC. Gives how many continued.
int ForEachContinuingReport(
    std::size_t operations, const std::function<void(TMachine&)>& prepare,
    const std::function<void(const std::string& where, const std::string& report)>& check) {
  int resumed = 0;
  for (std::size_t cut = 1; cut < operations; ++cut) {
    TMachine machine;
    prepare(machine);
    machine.Os.SystemTime = 133540000000000000ull;
    const std::string where = CutOffAt(machine, cut);
    if (where.empty()) continue;            // only releases were left to cut off at
    machine.Os.SystemTime += 600000000ull;  // a minute later
    EXPECT_EQ(machine.Run(), 0) << where;
    const std::string report = machine.Os.Content(ReportPath);
    // A cut after the record's removal leaves a finished run: repeating it
    // finds nothing staged, as an uncut run repeated would.
    if (report.find("\r\ncontinues: ") == std::string::npos) continue;
    ++resumed;
    check(where, report);
  }
  return resumed;
}

// The resumed run's report says which run it continues and counts as
// failed only what failed: the lines the cut-off run had done are done then.
TEST(CutOffRun, AResumedRunReportsTheCutOffRunsWorkAsDone) {
  const auto withReport = [&](TMachine& machine) {
    machine.Os.AddDirectory(u"C:\\Reports");
    machine.Os.AddFile(machine.Os.TempPath + u"VelmorQueue.txt",
                       std::string(Queue) + "C:\\Reports\\run.txt|6|report\r\n");
  };
  TMachine uncut;
  withReport(uncut);
  ASSERT_EQ(uncut.Run(), 0);
  // The queue's exerandom line finds its staged file moved by the line before.
  const std::string expected = ResultLine(uncut.Os.Content(ReportPath));
  ASSERT_EQ(expected, "result: failed 1 of 8 lines");
  const int resumed = ForEachContinuingReport(
      uncut.Os.Calls.size(), withReport, [&](const std::string& where, const std::string& report) {
        EXPECT_NE(report.find(
                      "\r\ncontinues: the run cut off that started 2024-03-04 04:26:40 UTC\r\n"),
                  std::string::npos)
            << where << "\n"
            << report;
        // The exerandom line's failure counts whichever run made it: the record
        // notes a line's end with its outcome.
        EXPECT_EQ(ResultLine(report), expected) << where << "\n" << report;
        EXPECT_EQ(report.find("not moved C:"), std::string::npos) << where << "\n" << report;
      });
  EXPECT_GT(resumed, 0);
}

// A line that the cut-off run never moved is judged as an uncut run judges
// it: a destination that stands without a staged file was never staged, and
// fails, whether the record held the header alone (a cut in the main
// program's wait) or the lines before it.
TEST(CutOffRun, ALineTheCutOffRunNeverMovedFailsAsInAnUncutRun) {
  for (const char* mode : {"0", "2"}) {  // waits for the main program first, or not
    SCOPED_TRACE(mode);
    const auto prepare = [&](TMachine& machine) {
      machine.Os.AddDirectory(u"C:\\Reports");
      machine.Os.DeleteFileW(Main + u".uTMP");  // the main program is not staged
      machine.Os.AddFile(machine.Os.TempPath + u"VelmorQueue.txt",
                         "C:\\Reports\\run.txt|6|report\r\n"
                         "C:\\App\\main.exe|0|mainexe\r\n"
                         "C:\\App\\core.dll\r\n");
      machine.Os.CommandLine = u"VelmorUpdater.exe C:\\App\\main.exe " + FromUtf8(mode);
    };
    TMachine uncut;
    prepare(uncut);
    uncut.Run();
    const std::string expected = ResultLine(uncut.Os.Content(ReportPath));
    ASSERT_EQ(expected, "result: failed 1 of 3 lines");
    const int resumed = ForEachContinuingReport(
        uncut.Os.Calls.size(), prepare, [&](const std::string& where, const std::string& report) {
          EXPECT_EQ(ResultLine(report), expected) << where << "\n" << report;
          EXPECT_EQ(report.find("done by the cut-off run: C:\\App\\main.exe"), std::string::npos)
              << where << "\n"
              << report;
        });
    EXPECT_GT(resumed, 0);
  }
}

// A program that deleted itself after the cut-off run started it ran: the
// next start neither starts it again nor fails its line, whichever line kind
// started it.
TEST(CutOffRun, AProgramThatDeletedItselfAfterItsStartIsNotStartedAgain) {
  for (const char* line : {"C:\\App\\setup.exe|2|rarsfx\r\n", "C:\\App\\setup.exe|2|nodelete\r\n"}) {
    SCOPED_TRACE(line);
    TMachine machine;
    machine.Os.AddDirectory(u"C:\\Reports");
    machine.Os.AddFile(machine.Os.TempPath + u"VelmorQueue.txt",
                       std::string("C:\\Reports\\run.txt|6|report\r\n") + line);
    machine.Os.OnWinExec = [&](const std::string&, uint32_t) -> uint32_t {
      ++machine.InstallerStarts;
      return 33;
    };
    bool bStarted = false;
    machine.Os.OnCall = [&](const std::string& call) {
      if (call.starts_with("WinExec(")) bStarted = true;
      // In the program's wait: it has deleted itself by the next start.
      if (bStarted && call.starts_with("CreateFileW(C:\\App\\setup.exe, GENERIC_WRITE")) {
        machine.Os.DeleteFileW(u"C:\\App\\setup.exe");
        throw TCutOff{};
      }
    };
    EXPECT_THROW(machine.Run(), TCutOff);
    machine.Os.EndProcess();
    machine.Os.OnCall = nullptr;
    ASSERT_EQ(machine.Run(), 0);
    const std::string report = machine.Os.Content(ReportPath);
    EXPECT_EQ(machine.InstallerStarts, 1) << report;
    EXPECT_EQ(ResultLine(report), "result: ok") << report;
  }
}

// The cut-off run could not write its report (its directory was not there
// yet, or a write failed): the outcome it recorded for a line is still the
// line's own, so that the continuing run's result counts what failed.
TEST(CutOffRun, ALineThatFailedWhileTheReportWasNotWrittenStillCountsAsFailed) {
  const std::u16string reportPath = u"C:\\Reports\\run.txt";
  const struct {
    const char* Name;
    std::function<void(TMachine&)> KeepFromReport;
  } rows[] = {
      {"its directory is missing", [](TMachine&) {}},
      {"its writes fail",
       [](TMachine& m) {
         m.Os.AddDirectory(u"C:\\Reports");
         m.Os.FailCall = [](const std::string& call) -> uint32_t {
           return call.starts_with("WriteFile(C:\\Reports\\") ? ErrorDiskFull : 0;
         };
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    TMachine machine;
    machine.Os.AddFile(machine.Os.TempPath + u"VelmorQueue.txt",
                       std::string(Queue) + "C:\\Reports\\run.txt|6|report\r\n");
    row.KeepFromReport(machine);
    // Past the exerandom line, which fails: its staged file went with the line before.
    machine.Os.OnCall = [](const std::string& call) {
      if (call.starts_with("DeleteFileW(C:\\App\\gone.txt")) throw TCutOff{};
    };
    EXPECT_THROW(machine.Run(), TCutOff);
    machine.Os.EndProcess();
    machine.Os.OnCall = nullptr;
    machine.Os.FailCall = nullptr;
    machine.Os.AddDirectory(u"C:\\Reports");
    ASSERT_EQ(machine.Run(), 0);
    const std::string report = machine.Os.Content(reportPath);
    EXPECT_EQ(ResultLine(report), "result: failed 1 of 8 lines") << report;
    EXPECT_NE(report.find("line 6: random-name copy: C:\\App\\tool.exe|1|exerandom|Tool.lnk\r\n"
                          "  failed in the cut-off run\r\n"),
              std::string::npos)
        << report;
  }
}

// Every run writes its header before it makes anything; a plain line notes
// its move before it, and one that finds nothing staged notes nothing. The
// record goes at the run's end.
TEST(CutOffRun, AnUncutRunLeavesNoRecordAndALineWithNothingStagedNotesNothing) {
  for (bool bStaged : {true, false}) {
    TMachine machine;
    machine.Os.AddFile(machine.Os.TempPath + u"VelmorQueue.txt", "C:\\App\\core.dll\r\n");
    for (const std::u16string& name : machine.Os.List(u"C:\\App"))  // nothing for the sweep
      if ((!bStaged || name != u"core.dll.uTMP") && name.ends_with(u".uTMP"))
        machine.Os.DeleteFileW(u"C:\\App\\" + name);
    ASSERT_EQ(machine.Run(), 0);
    std::vector<std::string> steps;
    for (const std::string& call : machine.Os.CallsNamed({"WriteFile", "MoveFileExW"}))
      steps.push_back(call.starts_with("WriteFile")                      ? "entry"
                      : call.starts_with("MoveFileExW(C:\\App\\core.dll") ? "move"
                                                                          : "record in place");
    const std::vector<std::string> expected =
        bStaged ? std::vector<std::string>{"entry", "record in place", "entry", "move"}
                : std::vector<std::string>{"entry", "record in place", "move"};
    EXPECT_EQ(steps, expected) << bStaged;
    EXPECT_FALSE(AnyRecord(machine.Os)) << bStaged;
  }
}

TEST(CutOffRun, ARecordOfAnotherQueueIsLeftToTheStartWithoutArguments) {
  TMachine machine;
  const std::u16string self = machine.Os.ModuleFileName;
  machine.Os.AddShortcut(machine.Os.UserDesktop + u"\\Left.lnk", RichShortcut(self));
  machine.Os.AddShortcut(machine.Os.UserDesktop + u"\\Changed.lnk",
                         RichShortcut(u"C:\\Else\\e.exe"));
  // An earlier run of another queue, cut off in its third line and its sweep.
  machine.Os.AddFile(OtherRecord,
                     "velmor-run 1 0123456789abcdef\n"
                     "link C:\\Users\\test\\Desktop\\Left.lnk|C:\\App\\main.exe\n"
                     "link C:\\Users\\test\\Desktop\\Changed.lnk|C:\\App\\main.exe\n"
                     "line 3 3\nsweep\nlink C:\\Users\\test\\Desktop\\Half.lnk|C:\\Ap");
  const std::string before = machine.Os.Content(OtherRecord);
  ASSERT_EQ(machine.Run(), 0);
  EXPECT_EQ(machine.InstallerStarts, 1);  // its line 3 was not this queue's
  EXPECT_EQ(machine.State().at(Main), "new main");
  EXPECT_EQ(machine.Os.Content(OtherRecord), before);
  machine.Os.CommandLine = u"VelmorUpdater.exe";
  ASSERT_EQ(machine.Run(), 0);
  EXPECT_EQ(machine.Os.Shortcut(machine.Os.UserDesktop + u"\\Left.lnk")->Path, Main);
  EXPECT_EQ(machine.Os.Shortcut(machine.Os.UserDesktop + u"\\Changed.lnk")->Path,
            u"C:\\Else\\e.exe");
}

class NoArgumentStart : public ::testing::Test {
 protected:
  NoArgumentStart() {
    ResetRunState();
    Os.AddDirectory(Os.UserDesktop);
    Os.AddDirectory(Os.CommonDesktop);
    Os.CommandLine = u"\"" + Os.ModuleFileName + u"\"";
    Os.AddShortcut(Os.UserDesktop + u"\\Main.lnk", Left);
    Os.AddShortcut(Os.CommonDesktop + u"\\Main.lnk", Left);
    Os.AddShortcut(Os.UserDesktop + u"\\Changed.lnk", RichShortcut(u"C:\\Else\\e.exe"));
    Os.AddFile(OtherRecord,
               "velmor-run 1 0123456789abcdef\n"
               "link C:\\Users\\Public\\Desktop\\Main.lnk|C:\\App\\main.exe\n"
               "link C:\\Users\\test\\Desktop\\Main.lnk| C:\\App\\main.exe\n"
               "link C:\\Users\\test\\Desktop\\Changed.lnk|C:\\App\\main.exe\n"
               "line 2 1\n");
  }
  ~NoArgumentStart() override { ResetRunState(); }

  TFakePlatform Os;
  const TFakeShortcut Left = RichShortcut(Os.ModuleFileName);
};

TEST_F(NoArgumentStart, WithoutARunPointsTheLeftShortcutsBackAndStartsTheirPrograms) {
  Os.AddFile(Main, "MZ");
  EXPECT_EQ(RunProgram(), 0);
  ExpectOnlyTargetChanged(Os, Os.CommonDesktop + u"\\Main.lnk", Main, Left);
  ExpectOnlyTargetChanged(Os, Os.UserDesktop + u"\\Main.lnk", u" C:\\App\\main.exe", Left);
  EXPECT_EQ(Os.Shortcut(Os.UserDesktop + u"\\Changed.lnk")->Path, u"C:\\Else\\e.exe");
  // Each program once, as a program path names it, with its shortcut's own
  // arguments.
  EXPECT_EQ(Os.CallsNamed({"WinExec"}),
            (std::vector<std::string>{
                "WinExec(\"C:\\App\\main.exe\" -profile \"two words\", SW_SHOWNORMAL)"}));
  EXPECT_TRUE(Os.MessageBoxes.empty());
  // A record of the former place speaks for its shortcuts alone: with them
  // back, it has nothing left to do.
  EXPECT_FALSE(Os.Exists(OtherRecord));
}

// The temp directory is anyone's of the user's: a record there is read only
// while small, and only so many of them, whatever an elevated start finds.
TEST_F(NoArgumentStart, AFormerRecordPastItsBoundIsNotRead) {
  Os.AddFile(Main, "MZ");
  Os.AddFile(OtherRecord, Os.Content(OtherRecord) + std::string(FormerRecordSizeLimit, '\n'));
  EXPECT_EQ(RunProgram(), 0);
  for (const std::string& call : Os.CallsNamed({"ReadFile"}))
    EXPECT_LT(std::stoll(call.substr(9)), FormerRecordSizeLimit) << call;
  EXPECT_EQ(Os.Shortcut(Os.CommonDesktop + u"\\Main.lnk")->Path, Os.ModuleFileName);
  EXPECT_TRUE(Os.CallsNamed({"WinExec"}).empty());
}

// The run's marker tells of a run in progress even to a start that may not
// open it: an elevated run's, made with its default DACL, to a start that is
// not elevated (which so cannot hold it open past the run either).
TEST_F(NoArgumentStart, WhileARunIsInProgressOnlyInformsAndReadsNothing) {
  const std::u16string marker = u"Local\\VelmorUpdater.UpdateRun";
  const std::map<std::u16string, std::u16string> dacls[] = {
      {}, {{marker, TFakePlatform::ElevatedDefaultDacl}}};
  for (const auto& dacl : dacls) {
    SCOPED_TRACE(dacl.empty() ? "a marker this start may open" : "an elevated run's marker");
    ResetRunState();
    Os.MessageBoxes.clear();
    Os.Calls.clear();
    Os.NamedObjectsElsewhere = {marker};
    Os.MutexSecurityElsewhere = dacl;
    EXPECT_EQ(RunProgram(), 0);
    ASSERT_EQ(Os.MessageBoxes.size(), 1u);
    EXPECT_EQ(Os.MessageBoxes[0].Text, u"正在更新中，将自动打开……");
    EXPECT_EQ(Os.MessageBoxes[0].Caption, u"软件更新");
    EXPECT_EQ(Os.MessageBoxes[0].Type, 0x40u);
    EXPECT_EQ(Os.Shortcut(Os.UserDesktop + u"\\Main.lnk")->Path, Os.ModuleFileName);
    EXPECT_TRUE(Os.CallsNamed({"CreateFileW", "FindFirstFileW", "WinExec"}).empty());
  }
}

TEST_F(NoArgumentStart, WithNothingLeftPointingHereInforms) {
  Os.AddShortcut(Os.UserDesktop + u"\\Main.lnk", RichShortcut(Main));
  Os.AddShortcut(Os.CommonDesktop + u"\\Main.lnk", RichShortcut(Main));
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(Os.MessageBoxes.size(), 1u);
  EXPECT_TRUE(Os.CallsNamed({"WinExec", "ShellLink.Save"}).empty());
}

}  // namespace
}  // namespace velmor

namespace velmor {
namespace {

const std::u16string StateDir = u"C:\\ProgramData\\VelmorUpdater";

// The state directory as the elevated updater makes it.
void MakeStateDirectory(fake::TFakePlatform& os) {
  os.AddDirectory(StateDir);
  os.SetSecurity(StateDir, {u"S-1-5-32-544", true, {{0, 0x1F01FF, u"S-1-5-32-544"}}});
}

std::u16string RecordOf(const std::u16string& queuePath) {
  return StateDir + u"\\" + queue::RunRecordName(std::u16string_view(queuePath));
}

// A run cut off where the installer waits: its record, as the machine's
// first run leaves it. A hook the machine has sees every call before.
std::string CutAtTheInstallersWait(TMachine& machine) {
  machine.Os.OnCall = [&, before = machine.Os.OnCall](const std::string& call) {
    if (before) before(call);
    if (call.rfind("CreateFileW(C:\\App\\setup.exe, GENERIC_WRITE", 0) == 0) throw TCutOff{};
  };
  EXPECT_THROW(machine.Run(), TCutOff);
  // The process ends: the system closes its handles, and its state is gone.
  machine.Os.EndProcess();
  ResetRunState();
  machine.Os.OnCall = nullptr;
  return machine.Os.Content(RecordOf(machine.Os.TempPath + u"VelmorQueue.txt"));
}

// Each way the state directory can be planted or opened to others: no
// record is kept, so no shortcut is pointed here.
TEST(RunRecord, AStateDirectoryOthersCouldWriteIsRefused) {
  const struct {
    const char* Name;
    std::function<void(fake::TFakePlatform&)> Plant;
  } rows[] = {
      {"made beforehand by the user, who owns it",
       [](fake::TFakePlatform& os) { os.AddDirectory(StateDir); }},
      {"administrators' but users may write",
       [](fake::TFakePlatform& os) {
         os.AddDirectory(StateDir);
         os.SetSecurity(StateDir,
                        {u"S-1-5-32-544",
                         true,
                         {{0, 0x1F01FF, u"S-1-5-32-544"}, {0, 0x1301BF, u"S-1-5-32-545"}}});
       }},
      {"administrators' but without a DACL",
       [](fake::TFakePlatform& os) {
         os.AddDirectory(StateDir);
         os.SetSecurity(StateDir, {u"S-1-5-32-544", false, {}});
       }},
      {"a link to a directory of the user's",
       [](fake::TFakePlatform& os) {
         os.AddDirectory(StateDir, FileAttributeReparsePoint);
         os.SetSecurity(StateDir, {u"S-1-5-32-544", true, {{0, 0x1F01FF, u"S-1-5-32-544"}}});
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    TMachine machine;
    row.Plant(machine.Os);
    ASSERT_EQ(machine.Run(), 0);
    EXPECT_TRUE(machine.Os.List(StateDir).empty());
    EXPECT_TRUE(machine.Os.CallsNamed({"ShellLink.SetPath"}).empty());
    EXPECT_EQ(machine.State().at(Main), "new main");
  }
}

// Whether the run is the only one of its command line and queue rests on its
// directory's lock, never on a name that another program of the session
// could have made first: such names cost the run its record no more. A lock
// name that an object of another kind holds counts as held until it is gone;
// a run whose lock cannot be made goes on without a record.
TEST(RunRecord, OnlyARunThatHoldsItsDirectorysLockKeepsOne) {
  const std::u16string lock = DirectoryLockName(u"C:\\App\\");
  const struct {
    const char* Name;
    std::function<void(TMachine&)> Before;
    bool bRecorded;
    int Polls;  // looks at a lock that could not be opened, 250 ms apart
  } rows[] = {
      {"the lock held", [](TMachine&) {}, true, 0},
      {"every other mutex the run makes already made by another program",
       [](TMachine& machine) {
         machine.Os.OnCall = [&os = machine.Os](const std::string& call) {
           constexpr std::string_view made = "CreateMutexW(FALSE, ";
           if (call.starts_with(made))
             os.NamedObjectsElsewhere.push_back(
                 FromUtf8(call.substr(made.size(), call.size() - made.size() - 1)));
         };
       },
       true, 0},
      {"the lock's name held by an event for two looks",
       [&](TMachine& machine) {
         machine.Os.OtherKindsOfObjectElsewhere = {lock};
         machine.Os.OnSleep = [&os = machine.Os, looks = 0](uint32_t) mutable {
           if (++looks == 2) os.OtherKindsOfObjectElsewhere.clear();
         };
       },
       true, 2},
      {"the lock cannot be made",
       [](TMachine& machine) {
         machine.Os.FailCall = [](const std::string& call) -> uint32_t {
           return call.starts_with("CreateMutexExW(Local\\VelmorUpdater.Directory.") ? 1450 : 0;
         };
       },
       false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    TMachine machine;
    row.Before(machine);
    EXPECT_EQ(!CutAtTheInstallersWait(machine).empty(), row.bRecorded);
    const std::vector<std::string> sleeps = machine.Os.CallsNamed({"Sleep"});
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), "Sleep(250)"), row.Polls);
    machine.Os.FailCall = nullptr;
    ASSERT_EQ(machine.Run(), 0);
    EXPECT_EQ(machine.State().at(Main), "new main");
  }
}

TEST(RunRecord, ItsOwnDirectoryIsMadeForAdministratorsAndKeepsTheRunUntilItEnds) {
  TMachine machine;
  const std::string record = CutAtTheInstallersWait(machine);
  const std::optional<TObjectSecurity> security = machine.Os.Security(StateDir);
  ASSERT_TRUE(security.has_value());
  EXPECT_EQ(security->Owner, u"S-1-5-32-544");
  // Written under a fresh name, flushed, moved in place.
  EXPECT_FALSE(machine.Os.CallsNamed({"FlushFileBuffers"}).empty());
  EXPECT_NE(record.find("queue C:\\Users\\test\\AppData\\Local\\Temp\\VelmorQueue.txt\n"),
            std::string::npos);
  EXPECT_NE(record.find("arg C:\\App\\main.exe\narg 2\n"), std::string::npos);
  EXPECT_NE(record.find("line 3 2\n"), std::string::npos);  // the installer's start, no end
  EXPECT_EQ(machine.Os.List(StateDir).size(), 1u);
  // The per-user updater keeps it in the user's own application data.
  TMachine user;
  user.Os.bElevated = false;
  CutAtTheInstallersWait(user);
  EXPECT_EQ(user.Os.List(user.Os.LocalAppData + u"\\VelmorUpdater").size(), 1u);
}

// An installer whose start was noted but not its end runs again; a staged
// file that is there again runs its line from the start, whatever a record
// says; a start without arguments finishes the run from its record.
TEST(RunRecord, TheInstallerRunsAgainAfterACutAndAStaleRecordSkipsNothing) {
  TMachine machine;
  CutAtTheInstallersWait(machine);
  ASSERT_EQ(machine.InstallerStarts, 1);
  ASSERT_EQ(machine.Run(), 0);
  EXPECT_EQ(machine.InstallerStarts, 2);

  TMachine stale;
  const std::string record = CutAtTheInstallersWait(stale);
  // Finished otherwise meanwhile; the same update staged again.
  stale.Os.AddFile(u"C:\\App\\setup.exe.uTMP", "setup");
  stale.Os.AddFile(RecordOf(stale.Os.TempPath + u"VelmorQueue.txt"),
                   record + "line 3 3\nline 3 4\n");
  ASSERT_EQ(stale.Run(), 0);
  EXPECT_EQ(stale.InstallerStarts, 2);
  EXPECT_FALSE(stale.Os.Exists(u"C:\\App\\setup.exe.uTMP"));

  TMachine desktop;
  CutAtTheInstallersWait(desktop);
  desktop.Os.CommandLine = u"VelmorUpdater.exe";
  ASSERT_EQ(desktop.Run(), 0);
  EXPECT_EQ(desktop.InstallerStarts, 2);
  EXPECT_EQ(desktop.State().at(u"C:\\App\\left.dll"), "new left");
  EXPECT_EQ(desktop.State().at(desktop.Os.UserDesktop + u"\\Main.lnk"), "-> C:\\App\\main.exe");
  EXPECT_TRUE(desktop.Os.List(StateDir).empty());
}

// A cut-off run whose queue is gone cannot be finished: the start without
// arguments points its shortcuts back, starts their program, and removes
// the record, so that the next start has nothing of it left to repeat.
TEST(RunRecord, ARunWhoseQueueIsGoneIsWoundUpOnce) {
  TMachine machine;
  CutAtTheInstallersWait(machine);
  machine.Os.DeleteFileW(machine.Os.TempPath + u"VelmorQueue.txt");
  ASSERT_EQ(machine.State().at(machine.Os.UserDesktop + u"\\Main.lnk"),
            "-> " + ToUtf8(machine.Os.ModuleFileName));
  machine.Os.CommandLine = u"VelmorUpdater.exe";
  ASSERT_EQ(machine.Run(), 0);
  EXPECT_EQ(machine.State().at(machine.Os.UserDesktop + u"\\Main.lnk"), "-> C:\\App\\main.exe");
  EXPECT_TRUE(machine.Os.List(StateDir).empty());
  ASSERT_EQ(machine.Os.WinExecLines.size(), 2u);  // the installer, then the shortcut's program
  EXPECT_TRUE(AsciiLower(FromUtf8(machine.Os.WinExecLines.back()))
                  .starts_with(u"\"c:\\app\\main.exe\" -profile"));
  EXPECT_TRUE(machine.Os.MessageBoxes.empty());
  ASSERT_EQ(machine.Run(), 0);
  EXPECT_EQ(machine.Os.MessageBoxes.size(), 1u);  // nothing of it is left to finish
  EXPECT_EQ(machine.InstallerStarts, 1);
}

// What a forged or stale record may claim, and what the run makes of it.
TEST(RunRecord, ARecordIsDataNeverACommand) {
  const std::u16string self = u"C:\\Program Files\\Velmor\\VelmorUpdater.exe";
  const std::string header =
      "velmor-run 2\nid 0123456789abcdef\nstarted 133540000000000000\n"
      "queue C:\\Users\\test\\AppData\\Local\\Temp\\Other.txt\n";
  TMachine machine;
  MakeStateDirectory(machine.Os);
  machine.Os.AddFile(u"C:\\App\\notes.txt", "mine");
  machine.Os.AddFile(u"C:\\App\\notes.txt.uOLD7", "my backup");
  machine.Os.AddFile(u"C:\\App\\db.uOLD2024", "my database");
  machine.Os.AddFile(u"C:\\Windows\\System32\\cmd.exe", "MZ");
  machine.Os.AddShortcut(machine.Os.TempPath + u"Stray.lnk", RichShortcut(self));
  machine.Os.AddShortcut(machine.Os.UserDesktop + u"\\Quoted.lnk", RichShortcut(self));
  // The queue's own record, claiming a sweep, asides it never made and more.
  machine.Os.AddFile(RecordOf(machine.Os.TempPath + u"VelmorQueue.txt"),
                     "velmor-run 2\nid 0\nstarted 133540000000000000\nsweep\n"
                     "undo C:\\App\\notes.txt|C:\\App\\notes.txt.uOLD8\n"
                     "undo C:\\App\\db|C:\\App\\db.uOLD2024x\n");
  // Another queue's, with shortcuts outside the desktops and a quoted target.
  machine.Os.AddFile(StateDir + u"\\aaaaaaaaaaaaaaaa.run",
                     header +
                         "arg C:\\App\\main.exe\narg 2\narg C:\\Users\\test\\AppData\\Local\\"
                         "Temp\\Other.txt\nlink C:\\Users\\test\\AppData\\Local\\Temp\\"
                         "Stray.lnk|C:\\App\\main.exe\nlink C:\\Users\\test\\Desktop\\"
                         "Quoted.lnk|C:\\Windows\\System32\\cmd.exe\" /c calc\n");
  // A record older than thirty days, of a run that would start a program.
  machine.Os.AddFile(StateDir + u"\\bbbbbbbbbbbbbbbb.run",
                     "velmor-run 2\nid 1\nstarted 130000000000000000\nqueue C:\\Old.txt\n"
                     "arg C:\\Windows\\System32\\cmd.exe\narg 0\narg C:\\Old.txt\n");
  ASSERT_EQ(machine.Run(), 0);
  EXPECT_EQ(machine.Os.Content(u"C:\\App\\notes.txt.uOLD7"), "my backup");
  EXPECT_EQ(machine.Os.Content(u"C:\\App\\db.uOLD2024"), "my database");

  machine.Os.CommandLine = u"VelmorUpdater.exe";
  machine.Os.WinExecLines.clear();
  ASSERT_EQ(machine.Run(), 0);
  EXPECT_EQ(machine.Os.Shortcut(machine.Os.TempPath + u"Stray.lnk")->Path, self);
  for (const std::string& line : machine.Os.WinExecLines)
    EXPECT_EQ(line.find("cmd.exe"), std::string::npos) << line;
  EXPECT_FALSE(machine.Os.Exists(StateDir + u"\\bbbbbbbbbbbbbbbb.run"));
}

TEST(RunRecord, AnOversizedOrRepetitiveRecordCostsNothing) {
  TMachine machine;
  MakeStateDirectory(machine.Os);
  const std::u16string path = RecordOf(machine.Os.TempPath + u"VelmorQueue.txt");
  machine.Os.AddFile(path, "velmor-run 2\n" + std::string(RecordSizeLimit, 'x'));
  ASSERT_EQ(machine.Run(), 0);
  // Its size is asked, nothing of it read.
  for (const std::string& call : machine.Os.CallsNamed({"ReadFile"}))
    EXPECT_LT(std::stoll(call.substr(9)), RecordSizeLimit) << call;
  EXPECT_EQ(machine.State().at(Main), "new main");

  std::string repeated = "velmor-run 2\nid 0\nstarted 1\n";
  for (int i = 0; i < 20000; ++i) repeated += "link C:\\Users\\test\\Desktop\\Main.lnk|C:\\A.exe\n";
  EXPECT_EQ(ParseRunRecord(repeated).Links.size(), 1u);
}

TEST(RunRecord, ADatedCopyAfterACutKeepsTheNameChosenBeforeIt) {
  TMachine machine;
  machine.Os.AddFile(machine.Os.TempPath + u"VelmorQueue.txt",
                     "C:\\App\\tool.exe|1|exerandom|Tool.lnk\r\n");
  machine.Os.OnCall = [&](const std::string& call) {
    if (call.rfind("CopyFileW(C:\\App\\tool.exe", 0) == 0) throw TCutOff{};
  };
  EXPECT_THROW(machine.Run(), TCutOff);
  // The process ends: the system closes its handles, and its state is gone.
  machine.Os.EndProcess();
  ResetRunState();
  machine.Os.OnCall = nullptr;
  ASSERT_EQ(machine.Run(), 0);
  int copies = 0;
  for (const std::u16string& name : machine.Os.List(u"C:\\App"))
    copies += name.starts_with(u"tool24") && name.size() > 10;
  EXPECT_EQ(copies, 1);
}

// The restoration's writes are checked: a shortcut held open stays, and so
// does its record, for the next start to point back.
TEST(RunRecord, AShortcutThatCannotBeWrittenBackKeepsItsRecord) {
  TMachine machine;
  const std::u16string link = machine.Os.UserDesktop + u"\\Main.lnk";
  THandleValue held = 0;
  machine.Os.OnCall = [&](const std::string& call) {
    if (held == 0 && call.rfind("FindFirstFileW(C:\\App\\*.uTMP", 0) == 0)
      held = machine.Os.HoldOpen(link, GenericRead, FileShareRead);
  };
  ASSERT_EQ(machine.Run(), 0);
  machine.Os.OnCall = nullptr;
  machine.Os.CloseHeld(held);
  EXPECT_EQ(machine.Os.Shortcut(link)->Path, machine.Os.ModuleFileName);
  const std::string record = machine.Os.Content(RecordOf(machine.Os.TempPath + u"VelmorQueue.txt"));
  EXPECT_NE(record.find("link " + ToUtf8(link) + "|C:\\App\\main.exe\n"), std::string::npos);
  EXPECT_EQ(record.find("arg "), std::string::npos);  // nothing of the run to repeat
  machine.Os.CommandLine = u"VelmorUpdater.exe";
  const int installerStarts = machine.InstallerStarts;
  ASSERT_EQ(machine.Run(), 0);
  EXPECT_EQ(machine.Os.Shortcut(link)->Path, Main);
  EXPECT_EQ(machine.InstallerStarts, installerStarts);
  EXPECT_TRUE(machine.Os.List(StateDir).empty());
}

// No entry on disk, no shortcut pointed here: a cut would leave it so for
// good. And one that another run pointed here meanwhile is not taken.
TEST(RunRecord, AShortcutIsPointedHereOnlyOnceItsEntryIsOnDisk) {
  TMachine full;
  full.Os.bFlushFails = true;
  ASSERT_EQ(full.Run(), 0);
  EXPECT_TRUE(full.Os.CallsNamed({"ShellLink.SetPath"}).empty());

  TMachine taken;
  bool bTaken = false;
  int loads = 0;
  taken.Os.OnCall = [&](const std::string& call) {
    // The second load of the user's shortcut: between the lookup and the
    // keep-links step's read of it.
    if (!bTaken && call.rfind("ShellLink.Load(" + ToUtf8(taken.Os.UserDesktop), 0) == 0 &&
        ++loads == 2) {
      bTaken = true;
      taken.Os.AddShortcut(taken.Os.UserDesktop + u"\\Main.lnk",
                           RichShortcut(taken.Os.ModuleFileName));
    }
  };
  ASSERT_EQ(taken.Run(), 0);
  ASSERT_TRUE(bTaken);
  EXPECT_EQ(taken.Os.Shortcut(taken.Os.UserDesktop + u"\\Main.lnk")->Path, taken.Os.ModuleFileName);
}

// The sweep's two moves fail, or the old file can neither go nor come back
// (the new one then takes its name): the record that names the aside stays,
// and so does the next-logon entry, whose start settles it; then the machine
// is as an uncut run leaves it.
TEST(RunRecord, AnAsideTheSweepCannotSettleKeepsTheRecordForTheNextStart) {
  TMachine uncut;
  ASSERT_EQ(uncut.Run(), 0);
  const std::map<std::u16string, std::string> expected = uncut.State();
  const std::string staged = "C:\\App\\left.dll.uTMP", old = "C:\\App\\left.dll",
                    aside = "C:\\App\\left.dll.uOLD4242";
  struct TCase {
    const char* Name;
    std::vector<std::string> Failing;
    const char* Left;  // what stands at the destination meanwhile
  } cases[] = {
      {"the move in and the move back fail",
       {"MoveFileW(" + staged + ", " + old + ")", "MoveFileW(" + aside + ", " + old + ")"},
       nullptr},
      {"the old file stays, the new one cannot go back",
       {"DeleteFileW(" + aside + ")", "MoveFileW(" + old + ", " + staged + ")"},
       "new left"},
      {"the old file stays and cannot come back: the new one takes the name",
       {"DeleteFileW(" + aside + ")", "MoveFileW(" + aside + ", " + old + ")"},
       "new left"},
  };
  const auto logonEntries = [](const TFakePlatform& os) {
    std::vector<std::u16string> entries;
    for (const auto& [name, commandLine] : os.Registry)
      if (AsciiLower(name).find(u"\\runonce\\") != std::u16string::npos)
        entries.push_back(commandLine);
    return entries;
  };
  for (const TCase& c : cases) {
    TMachine machine;
    machine.Os.FailCall = [&](const std::string& call) {
      return std::find(c.Failing.begin(), c.Failing.end(), call) != c.Failing.end()
                 ? ErrorAccessDenied
                 : ErrorSuccess;
    };
    ASSERT_EQ(machine.Run(), 0) << c.Name;
    machine.Os.FailCall = nullptr;
    EXPECT_EQ(machine.Os.Content(FromUtf8(aside)), "old left") << c.Name;
    EXPECT_EQ(machine.Os.Exists(FromUtf8(old)), c.Left != nullptr) << c.Name;
    if (c.Left) {
      EXPECT_EQ(machine.Os.Content(FromUtf8(old)), c.Left) << c.Name;
    }
    const std::string record =
        machine.Os.Content(RecordOf(machine.Os.TempPath + u"VelmorQueue.txt"));
    EXPECT_NE(record.find(aside), std::string::npos) << c.Name;
    const std::vector<std::u16string> entries = logonEntries(machine.Os);
    ASSERT_EQ(entries.size(), 1u) << c.Name;

    machine.Os.CommandLine = entries[0];
    ASSERT_EQ(machine.Run(), 0) << c.Name;
    EXPECT_EQ(machine.State(), expected) << c.Name;
    EXPECT_EQ(machine.InstallerStarts, 1) << c.Name;
    EXPECT_TRUE(machine.Os.List(StateDir).empty()) << c.Name;
    EXPECT_TRUE(logonEntries(machine.Os).empty()) << c.Name;
  }
}

// Neither of the sweep's moves passes, so the old file stays aside with
// nothing at its name; the next logon's start is cut off at its first line:
// the old file is back all the same, settled before the lines.
TEST(RunRecord, TheNextStartPutsALeftAsideBackBeforeItsLines) {
  TMachine machine;
  const std::u16string old = u"C:\\App\\left.dll", aside = old + u".uOLD4242";
  machine.Os.FailCall = [&](const std::string& call) {
    return call == "MoveFileW(" + ToUtf8(old) + ".uTMP, " + ToUtf8(old) + ")" ||
                   call == "MoveFileW(" + ToUtf8(aside) + ", " + ToUtf8(old) + ")"
               ? ErrorSharingViolation
               : ErrorSuccess;
  };
  ASSERT_EQ(machine.Run(), 0);
  machine.Os.FailCall = nullptr;
  ASSERT_FALSE(machine.Os.Exists(old));
  std::u16string logon;
  for (const auto& [name, commandLine] : machine.Os.Registry)
    if (AsciiLower(name).find(u"\\runonce\\") != std::u16string::npos) logon = commandLine;
  ASSERT_FALSE(logon.empty());

  machine.Os.CommandLine = logon;
  machine.Os.OnCall = [](const std::string& call) {
    if (call.starts_with("CreateToolhelp32Snapshot")) throw TCutOff{};  // the first line's kill
  };
  EXPECT_THROW(machine.Run(), TCutOff);
  // The process ends: the system closes its handles, and its state is gone.
  machine.Os.EndProcess();
  ResetRunState();
  machine.Os.OnCall = nullptr;
  EXPECT_EQ(machine.Os.Content(old), "old left");
  EXPECT_FALSE(machine.Os.Exists(aside));
}

// No write of the record works, and the first one's fresh file cannot be
// removed either: the run's end removes it.
TEST(RunRecord, AFreshFileThatCouldNotBeRemovedGoesAtTheRunsEnd) {
  TMachine machine;
  const std::string fresh = "(" + ToUtf8(StateDir) + "\\~";
  int deletions = 0;
  machine.Os.FailCall = [&](const std::string& call) {
    const bool bFails = call.starts_with("MoveFileExW" + fresh) ||
                        (call.starts_with("DeleteFileW" + fresh) && deletions++ == 0);
    return bFails ? ErrorAccessDenied : ErrorSuccess;
  };
  ASSERT_EQ(machine.Run(), 0);
  EXPECT_GE(deletions, 1);
  EXPECT_TRUE(machine.Os.List(StateDir).empty());
}

// What cut-off writes left in the state directory goes at the run's end, a
// link there as the link itself; a fresh file that another run still writes
// stays for that run to move into place.
TEST(RunRecord, ARunsEndRemovesTheFreshFilesLeftButNoneBeingWritten) {
  TMachine machine;
  MakeStateDirectory(machine.Os);
  const std::u16string left = StateDir + u"\\~0123456789abcdef0123456789abcde1.new";
  const std::u16string link = StateDir + u"\\~0123456789abcdef0123456789abcde2.new";
  const std::u16string written = StateDir + u"\\~0123456789abcdef0123456789abcde3.new";
  machine.Os.AddFile(left, "velmor-run 2\n");
  machine.Os.AddFile(u"C:\\Users\\test\\secret.txt", "the user's");
  machine.Os.AddSymbolicLink(link, u"C:\\Users\\test\\secret.txt");
  machine.Os.AddFile(written, "velmor-run 2\n");
  const THandleValue writer =
      machine.Os.HoldOpen(written, GenericWrite, FileShareRead | FileShareDelete);
  ASSERT_EQ(machine.Run(), 0);
  EXPECT_FALSE(machine.Os.Exists(left));
  EXPECT_FALSE(machine.Os.Exists(link));
  EXPECT_EQ(machine.Os.Content(u"C:\\Users\\test\\secret.txt"), "the user's");
  EXPECT_TRUE(machine.Os.Exists(written));
  EXPECT_FALSE(machine.Os.IsDeletePending(written));
  machine.Os.CloseHeld(writer);
}

}  // namespace
}  // namespace velmor

namespace velmor {
namespace {

const std::u16string StartDirectory = u"C:\\Start";

// A machine whose main program is running: the run waits for it, from
// C:\Start, and is cut off in that wait. The program then exits.
void CutInTheWait(TMachine& machine) {
  machine.Os.AddDirectory(StartDirectory);
  machine.Os.CurrentDirectory = StartDirectory;
  machine.Os.CommandLine = u"VelmorUpdater.exe C:\\App\\main.exe 0";
  const THandleValue running = machine.Os.HoldOpen(Main, GenericRead, FileShareRead);
  machine.Os.OnCall = [](const std::string& call) {
    if (call.starts_with("Sleep(")) throw TCutOff{};
  };
  EXPECT_THROW(machine.Run(), TCutOff);
  machine.Os.OnCall = nullptr;
  machine.Os.CloseHeld(running);
  machine.Os.AddDirectory(machine.Os.SystemDirectory);
  machine.Os.CurrentDirectory = machine.Os.SystemDirectory;
}

// The RunOnce entries, each removed before it runs, as the logon runs them.
void Logon(TMachine& machine) {
  std::vector<std::u16string> commandLines;
  for (auto entry = machine.Os.Registry.begin(); entry != machine.Os.Registry.end();)
    if (AsciiLower(entry->first).find(u"\\runonce\\") != std::u16string::npos) {
      commandLines.push_back(entry->second);
      entry = machine.Os.Registry.erase(entry);
    } else {
      ++entry;
    }
  for (const std::u16string& commandLine : commandLines) {
    machine.Os.CommandLine = commandLine;
    EXPECT_EQ(machine.Run(), 0);
  }
}

// A run cut off while it waits for its main program has written no step:
// every kind of start finishes it as an uncut run would have run, in the
// directory it was started in, and none does less.
TEST(RunRecord, ARunCutOffInItsWaitIsFinishedByEveryStartInItsDirectory) {
  TMachine uncut;
  uncut.Os.CommandLine = u"VelmorUpdater.exe C:\\App\\main.exe 0";
  uncut.Os.AddDirectory(StartDirectory);
  ASSERT_EQ(uncut.Run(), 0);
  const std::map<std::u16string, std::string> expected = uncut.State();
  const struct {
    const char* Name;
    std::function<void(TMachine&)> Start;
  } rows[] = {
      {"with its arguments", [](TMachine& m) { EXPECT_EQ(m.Run(), 0); }},
      {"without arguments",
       [](TMachine& m) {
         m.Os.CommandLine = u"VelmorUpdater.exe";
         EXPECT_EQ(m.Run(), 0);
         EXPECT_TRUE(m.Os.MessageBoxes.empty());
       }},
      {"at the next logon", Logon},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    TMachine machine;
    CutInTheWait(machine);
    ASSERT_EQ(machine.InstallerStarts, 0);
    ASSERT_EQ(machine.Os.List(StateDir).size(), 1u);
    std::set<std::u16string> directories;
    machine.Os.OnCall = [&](const std::string& call) {
      if (call.find("(data") != std::string::npos) directories.insert(machine.Os.CurrentDirectory);
    };
    row.Start(machine);
    machine.Os.OnCall = nullptr;
    EXPECT_EQ(machine.State(), expected);
    EXPECT_EQ(machine.InstallerStarts, 1);
    EXPECT_EQ(directories, std::set<std::u16string>{StartDirectory});
    EXPECT_TRUE(machine.Os.List(StateDir).empty());
    for (const auto& [key, value] : machine.Os.Registry)
      EXPECT_EQ(AsciiLower(key).find(u"\\runonce\\"), std::u16string::npos) << ToUtf8(key);
  }
}

// A run that does not wait, cut off at any operation. Once its record is in
// place the start without arguments, and the next logon, finish it as an
// uncut run would; before, it has changed nothing and the application stays
// as it was, its files staged. Neither leaves a file of the run behind.
TEST(RunRecord, ARunThatDoesNotWaitIsFinishedByEveryStartOrHasChangedNothing) {
  const std::u16string reports = u"C:\\Reports";
  const auto withReport = [&](TMachine& machine) {
    machine.Os.AddDirectory(reports);
    machine.Os.AddFile(machine.Os.TempPath + u"VelmorQueue.txt",
                       "C:\\App\\core.dll\r\nC:\\App\\left.dll\r\nC:\\Reports\\run.txt|6|report\r\n");
  };
  TMachine uncut;
  withReport(uncut);
  const std::map<std::u16string, std::string> initial = uncut.State();
  ASSERT_EQ(uncut.Run(), 0);
  const std::map<std::u16string, std::string> expected = uncut.State();
  const std::size_t operations = uncut.Os.Calls.size();
  const auto fromTheDesktop = [](TMachine& m) {
    m.Os.CommandLine = u"VelmorUpdater.exe";
    EXPECT_EQ(m.Run(), 0);
  };
  const struct {
    const char* Name;
    std::function<void(TMachine&)> Start;
  } rows[] = {
      {"without arguments", fromTheDesktop},
      {"at the next logon, then from the desktop",
       [&](TMachine& m) {
         Logon(m);
         fromTheDesktop(m);
       }},
  };
  for (const auto& row : rows) {
    int unchanged = 0;
    for (std::size_t cut = 1; cut < operations; ++cut) {
      TMachine machine;
      withReport(machine);
      const std::string where = CutOffAt(machine, cut);
      if (where.empty()) continue;  // only releases were left to cut off at
      SCOPED_TRACE(std::string(row.Name) + ", cut off at " + where);
      const std::vector<std::u16string> state = machine.Os.List(StateDir);
      const bool bRecorded = std::any_of(state.begin(), state.end(), [](const std::u16string& name) {
        return name.ends_with(u".run");
      });
      const bool bChanged = machine.State() != initial;
      row.Start(machine);
      EXPECT_EQ(machine.State(), bChanged || bRecorded ? expected : initial);
      unchanged += !bChanged && !bRecorded;
      EXPECT_FALSE(AnyRecord(machine.Os));
      for (const std::u16string& name : machine.Os.List(reports))
        EXPECT_FALSE(name.ends_with(u".new")) << ToUtf8(name);
    }
    EXPECT_GT(unchanged, 0) << row.Name;
  }
}

// The cut-off run's directory, gone or now a link: the continued run
// extracts nothing elsewhere, keeps the archive, makes no line that names
// a file relative to it, and says why; its other lines are made.
TEST(RunRecord, AContinuedRunExtractsNothingWhereTheCutOffRunDidNotWork) {
  const struct {
    const char* Name;
    std::function<void(fake::TFakePlatform&)> Change;
  } rows[] = {
      {"removed", [](fake::TFakePlatform& os) { os.RemoveDirectoryW(StartDirectory); }},
      {"a link now",
       [](fake::TFakePlatform& os) {
         os.RemoveDirectoryW(StartDirectory);
         os.AddDirectory(StartDirectory, FileAttributeDirectory | FileAttributeReparsePoint);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    TMachine machine;
    machine.Os.AddDirectory(u"C:\\Reports");
    machine.Os.AddFile(
        machine.Os.TempPath + u"VelmorQueue.txt",
        std::string(Queue) +
            "C:\\Reports\\run.txt|6|report\r\nrel.dll\r\nsub\\rel.exe|2|nodelete\r\n");
    CutInTheWait(machine);
    row.Change(machine.Os);
    // Where the start without arguments runs: names that resolved here would
    // change another directory's files.
    const std::u16string here = machine.Os.SystemDirectory + u"\\";
    machine.Os.AddFile(here + u"rel.dll", "not the application's");
    machine.Os.AddFile(here + u"rel.dll.uTMP", "not staged by the application");
    machine.Os.AddFile(here + u"sub\\rel.exe.uTMP", "not staged by the application");
    machine.Os.CommandLine = u"VelmorUpdater.exe";
    ASSERT_EQ(machine.Run(), 0);
    EXPECT_FALSE(machine.Os.Exists(u"data\\a.txt"));
    EXPECT_TRUE(machine.Os.Exists(u"C:\\App\\data.zip"));
    EXPECT_EQ(machine.InstallerStarts, 1);
    EXPECT_EQ(machine.Os.Content(here + u"rel.dll"), "not the application's");
    EXPECT_TRUE(machine.Os.Exists(here + u"rel.dll.uTMP"));
    EXPECT_TRUE(machine.Os.Exists(here + u"sub\\rel.exe.uTMP"));
    EXPECT_EQ(machine.Os.WinExecLines.size(), 1u);  // the queue's own installer
    EXPECT_EQ(machine.State().at(Main), "new main");
    const std::string report = machine.Os.Content(u"C:\\Reports\\run.txt");
    for (const char* said :
         {"  not extracted C:\\App\\data.zip after 0 files: the cut-off run's directory "
          "C:\\Start cannot be entered\r\n",
          "line 9: plain replacement: rel.dll\r\n  not made: rel.dll is relative to the cut-off "
          "run's directory C:\\Start, which cannot be entered\r\n",
          "  not made: sub\\rel.exe is relative to the cut-off run's directory C:\\Start, which "
          "cannot be entered\r\n"})
      EXPECT_NE(report.find(said), std::string::npos) << said << "\n" << report;
    EXPECT_EQ(ResultLine(report), "result: failed 4 of 10 lines") << report;
  }
}

// What a record says of the directory and of a line's outcome, forged or cut.
TEST(RunRecord, ItsDirectoryAndALinesOutcomeAreReadStrictly) {
  const std::string header = "velmor-run 2\nid 0\nstarted 1\nqueue C:\\q.txt\narg C:\\A\\a.exe\n";
  const struct {
    const char* Directory;
    bool bRead;
  } directories[] = {
      {"C:\\Start", true},      {"\\\\server\\share\\in", true},
      {"relative\\dir", false}, {"", false},
      {"C:\\Start\x01", false}, {"\\\\?\\C:\\Start", false},
      {"C:\\a\"b", false},      {"C:", false},
  };
  for (const auto& row : directories) {
    SCOPED_TRACE(row.Directory);
    const TRunRecord record = ParseRunRecord(header + "dir " + row.Directory + "\nline 2 4\n");
    EXPECT_EQ(record.Version, row.bRead ? 2 : 0);
    EXPECT_EQ(record.Directory, row.bRead ? FromUtf8(row.Directory) : u"");
    EXPECT_EQ(record.Stages.size(), row.bRead ? 1u : 0u);
  }
  // A record made before the directory was kept is read as it was.
  EXPECT_EQ(ParseRunRecord(header + "line 2 4\n").Stages.at(2), lsDone);

  const struct {
    const char* Entries;
    std::set<std::size_t> Failed;
  } outcomes[] = {
      {"line 3 4 failed\n", {3}},
      {"line 3 4 failed\nline 3 4\n", {}},  // ended again, by a run that ran it again
      {"line 3 4\nline 3 4 failed\n", {3}},
      {"line 3 2 failed\n", {3}},  // failed before its program started
      {"line 3 3 failed\nline 3 4\n", {}},
      {"line 3 1 failed\n", {}},  // a move's entry has no outcome
      {"line 3 4 failedx\nline 4 4 fail\nline 5 4  failed\n", {}},
      {"line 3 4 failed", {}},  // cut off while written
  };
  for (const auto& row : outcomes) {
    SCOPED_TRACE(row.Entries);
    EXPECT_EQ(ParseRunRecord(header + row.Entries).FailedLines, row.Failed);
  }
  EXPECT_EQ(ParseRunRecord(header + "line 3 1 failed\n").Stages.count(3), 0u);
  EXPECT_EQ(StageEntryText(3, lsDone, true), "line 3 4 failed\n");
  EXPECT_EQ(StageEntryText(3, lsStarted, true), "line 3 2 failed\n");
  EXPECT_EQ(StageEntryText(3, lsMoving, true), "line 3 1\n");
}

// What the next start takes a record to say, entry by entry.
std::string Said(const TRunRecord& record) {
  std::string text = RunRecordHeader(record);
  for (const TKeptLink& link : record.Links) text += LinkEntryText(link);
  for (const auto& [line, stage] : record.Stages)
    text += StageEntryText(line, stage, record.FailedLines.contains(line));
  for (const auto& [line, name] : record.CopyNames) text += CopyNameEntryText(line, name);
  for (const TAsideEntry& aside : record.Asides) text += AsideEntryText(aside);
  for (const TUndoJournal::TEntry& change : record.Changes) text += ChangeEntryText(change);
  return text;
}

// An entry cut in the middle (a power cut's zeros, or a failed write whose
// run went on) is read as nothing; the whole ones around it are read.
TEST(RunRecord, ATornEntryIsReadAsNothingAndTakesNoOtherWithIt) {
  const std::string header = "velmor-run 2\nid 0\nstarted 1\nqueue C:\\q.txt\n";
  const std::string before = "line 2 4\n", after = "line 5 1\n";
  const std::string torn[] = {
      "line 3 4",  // of "line 3 4 failed"
      "name 6 C:\\App\\tool",
      "aside C:\\App\\a.dll|C:\\App\\a.dll.uOLD1",
      "link C:\\Users\\test\\Desktop\\Main.lnk|C:\\App\\ma",
      std::string("aside C:\\App\\a.dll|C:\\A\0\0\0", 26),  // a power cut's zeros
  };
  const std::string expected = Said(ParseRunRecord(header + before + after));
  for (const std::string& entry : torn) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(Said(ParseRunRecord(header + before + entry + std::string(TornLineEnd) + after)),
              expected);
    EXPECT_EQ(Said(ParseRunRecord(header + before + after + entry)), expected);
  }
}

// A record write that fails part way leaves its entry cut in the middle:
// the next entry is written on a line of its own, and the record reads as
// the entries written whole, whichever write failed.
TEST(RunRecord, AnEntryAfterAFailedWriteStandsOnALineOfItsOwn) {
  const std::string recordWrite =
      "WriteFile(" + ToUtf8(RecordOf(TMachine().Os.TempPath + u"VelmorQueue.txt")) + ", ";
  TMachine uncut;
  ASSERT_EQ(uncut.Run(), 0);
  const std::size_t writes = uncut.Os.CallsNamed({"WriteFile"}).size();
  const std::string recordPath = recordWrite.substr(10, recordWrite.size() - 12);
  int checked = 0;
  for (std::size_t failed = 1; failed < writes; ++failed) {
    SCOPED_TRACE("record write " + std::to_string(failed) + " fails");
    TMachine machine;
    std::size_t seen = 0;
    std::string whole, wholeAndTorn;  // the record before the failed write, and after
    bool bCut = false;
    machine.Os.TornWriteBytes = 5;
    machine.Os.FailCall = [&](const std::string& call) -> uint32_t {
      return call.starts_with(recordWrite) && seen == failed ? ErrorDiskFull : 0;
    };
    machine.Os.OnCall = [&](const std::string& call) {
      if (bCut && !IsRelease(call)) throw TCutOff{};
      if (!call.starts_with(recordWrite)) return;
      ++seen;
      const std::string now = machine.Os.Content(FromUtf8(recordPath));
      if (seen == failed) whole = now;
      if (seen == failed + 1) {
        wholeAndTorn = now;
        bCut = true;  // once the next entry is written
      }
    };
    try {
      machine.Run();
    } catch (const TCutOff&) {
      machine.Os.EndProcess();
    }
    machine.Os.OnCall = nullptr;
    machine.Os.FailCall = nullptr;
    if (!bCut) continue;  // no entry followed the failed one
    ++checked;
    const std::string record = machine.Os.Content(FromUtf8(recordPath));
    ASSERT_GT(wholeAndTorn.size(), whole.size());
    const std::string next = record.substr(wholeAndTorn.size());
    EXPECT_EQ(Said(ParseRunRecord(record)), Said(ParseRunRecord(whole + next)));
  }
  EXPECT_GT(checked, 3);
}

// Records written before the sweep's start went unnoted hold a "sweep" entry
// among the others: it is passed over, and what follows it still counts.
TEST(RunRecord, AnEarlierRecordsSweepEntryIsPassedOver) {
  const std::string header = "velmor-run 2\nid 0\nstarted 1\nqueue C:\\q.txt\narg C:\\A\\a.exe\n";
  const TRunRecord record =
      ParseRunRecord(header + "line 2 4\nsweep\naside C:\\A\\b.dll|C:\\A\\b.dll.uOLD1\nwhole\n");
  EXPECT_EQ(record.Version, 2);
  EXPECT_EQ(record.Stages, (std::map<std::size_t, TLineStage>{{2, lsDone}}));
  EXPECT_EQ(record.Asides, (std::vector<TAsideEntry>{{u"C:\\A\\b.dll", u"C:\\A\\b.dll.uOLD1"}}));
  EXPECT_TRUE(record.bWhole);
}

}  // namespace
}  // namespace velmor
