// The run report with the real executable: a held file's failed replacement
// as the system names it, and a run killed in a long wait, whose report ends
// at that wait until the next start finishes the run.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/native/report_lines.h"
#include "tests/wine/scenario.h"

namespace velmor::wine {
namespace {

std::string A(const std::wstring& path) { return WideToUtf8(path); }  // ASCII paths
std::wstring Q(const std::wstring& text) { return L"\"" + text + L"\""; }

TEST(RunReport, AHeldFileFailsItsLineAndTheReportSaysWhy) {
  TScenario s(L"report_held");
  const std::wstring data = s.Path(L"App\\data.txt"), core = s.Path(L"App\\core.dll");
  const std::wstring report = s.Path(L"logs\\update.log");
  s.File(L"App\\data.txt", "old data");
  s.File(L"App\\data.txt.uTMP", "new data");
  s.File(L"App\\core.dll.uTMP", "new core");
  s.File(L"logs\\update.log", "the report of an earlier run, longer than this one's will be");
  s.File(L"queue.txt", A(data) + "\r\n" + A(core) + "\r\n" + A(report) + "|6|report\r\n");
  // Another program reads the file and lets nobody replace it meanwhile:
  // the system refuses the replacement as access denied.
  HANDLE held =
      CreateFileW(data.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(s.RunUpdater(Q(s.Path(L"App\\main.exe")) + L" 2 " + Q(s.Path(L"queue.txt"))), 0u);
  CloseHandle(held);
  EXPECT_EQ(ReadBytes(data), "old data");
  EXPECT_EQ(ReadBytes(core), "new core");
  const std::vector<std::string> lines = ReportLines(ReadBytes(report));
  ASSERT_EQ(lines.size(), 16u) << ReadBytes(report);
  EXPECT_EQ(lines[0], "VelmorUpdater 1.0.0 run report");
  EXPECT_EQ(lines[1].rfind("started: 20", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "command line: " + A(Q(s.Path(L"App\\main.exe"))) + " \"2\" " +
                          A(Q(s.Path(L"queue.txt"))));
  EXPECT_EQ(lines[3], "queue: " + A(s.Path(L"queue.txt")));
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()),
            (std::vector<std::string>{
                "finish mode: norestart",
                "relaunch arguments: none",
                "line 1: plain replacement: " + A(data),
                "  not moved " + A(data) + ".uTMP onto " + A(data) + ": error 5 (access denied)",
                "  the line failed",
                "line 2: plain replacement: " + A(core),
                "  moved " + A(core) + ".uTMP onto " + A(core),
                "line 3: report: " + A(report) + "|6|report",
                "sweep: " + A(s.Path(L"App\\*.uTMP")),
                "  left in place: " + A(data) + ".uTMP onto " + A(data),
                "relaunch: none (finish mode norestart)",
                "result: failed 1 of 3 lines, 1 staged file left",
            }));
}

// The system refuses to delete a read-only file: its line fails. A file to
// delete that is not there is as its line wants it.
TEST(RunReport, AFileTheSystemWillNotDeleteFailsItsLine) {
  TScenario s(L"report_delete");
  const std::wstring kept = s.Path(L"App\\kept.txt"), none = s.Path(L"App\\none.txt");
  const std::wstring report = s.Path(L"logs\\update.log");
  s.File(L"App\\kept.txt", "read-only");
  ASSERT_TRUE(SetFileAttributesW(kept.c_str(), FILE_ATTRIBUTE_READONLY));
  s.File(L"logs\\update.log", "");
  s.File(L"queue.txt", A(kept) + "|4|deletefile\r\n" + A(none) + "|4|deletefile\r\n" + A(report) +
                           "|6|report\r\n");
  EXPECT_EQ(s.RunUpdater(Q(s.Path(L"App\\main.exe")) + L" 2 " + Q(s.Path(L"queue.txt"))), 0u);
  EXPECT_EQ(ReadBytes(kept), "read-only");
  SetFileAttributesW(kept.c_str(), FILE_ATTRIBUTE_NORMAL);
  const std::vector<std::string> lines = ReportLines(ReadBytes(report));
  ASSERT_EQ(lines.size(), 15u) << ReadBytes(report);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.end()),
            (std::vector<std::string>{
                "line 1: delete file: " + A(kept) + "|4|deletefile",
                "  not deleted " + A(kept) + ": error 5 (access denied)",
                "  the line failed",
                "line 2: delete file: " + A(none) + "|4|deletefile",
                "  not deleted " + A(none) + ": error 2 (file not found)",
                "line 3: report: " + A(report) + "|6|report",
                "sweep: " + A(s.Path(L"App\\*.uTMP")),
                "relaunch: none (finish mode norestart)",
                "result: failed 1 of 3 lines",
            }));
}

TEST(RunReport, ARunKilledInALongWaitLeavesAReportThatEndsAtTheWait) {
  TScenario s(L"report_killed");
  const std::wstring setup = s.Path(L"App\\setup.exe"), report = s.Path(L"update.log");
  s.File(L"App\\setup.exe.uTMP", ReadBytes(HelperPath(L"standin_installer")));
  s.File(L"App\\setup.exe.ms", "3000");
  s.File(L"App\\core.dll.uTMP", "new core");
  s.File(L"queue.txt", A(report) + "|6|report\r\n" + A(setup) + "|2|nodelete\r\n" +
                           A(s.Path(L"App\\core.dll")) + "\r\n");
  const std::wstring arguments = Q(s.Path(L"App\\main.exe")) + L" 2 " + Q(s.Path(L"queue.txt"));
  TProcess updater = s.StartUpdater(arguments);
  const std::string waiting = "  waiting until " + A(setup) + " can be opened for writing";
  // Readable while the run goes on: the report is shared for reading.
  for (int i = 0; i < 400 && ReadBytes(report).find(waiting) == std::string::npos; ++i) Sleep(10);
  EXPECT_EQ(updater.Wait(200), TimedOut);  // still waiting, and killed there
  const std::vector<std::string> lines = ReportLines(ReadBytes(report));
  ASSERT_GE(lines.size(), 3u) << ReadBytes(report);
  EXPECT_EQ(
      std::vector<std::string>(lines.end() - 4, lines.end()),
      (std::vector<std::string>{
          "line 2: installer kept: " + A(setup) + "|2|nodelete",
          "  moved " + A(setup) + ".uTMP onto " + A(setup),
          "  started hidden: " + A(Q(setup)) + " " + A(Q(s.Path(L"App\\main.exe"))), waiting}));
  EXPECT_FALSE(Exists(s.Path(L"App\\core.dll")));  // the run ended there
  // The next start finishes the run, and reports what it did itself.
  EXPECT_EQ(s.RunUpdater(arguments), 0u);
  EXPECT_EQ(ReadBytes(s.Path(L"App\\core.dll")), "new core");
  EXPECT_EQ(LogLines(setup).back(), "done");
  EXPECT_EQ(ReportLines(ReadBytes(report)).back(), "result: ok");
}

// The start that finishes a killed run names the run it continues, and the
// lines that run had done are done, not failed moves of staged files gone;
// a line it never reached, whose file stands with nothing staged, fails as
// in a run never killed.
TEST(RunReport, TheRunThatFinishesAKilledOneCountsItsWorkAsDone) {
  TScenario s(L"report_resumed");
  const std::wstring setup = s.Path(L"App\\setup.exe"), report = s.Path(L"update.log");
  const std::wstring data = s.Path(L"App\\data.txt"), kept = s.Path(L"App\\kept.txt");
  s.File(L"App\\data.txt", "old data");
  s.File(L"App\\data.txt.uTMP", "new data");
  s.File(L"App\\setup.exe.uTMP", ReadBytes(HelperPath(L"standin_installer")));
  s.File(L"App\\setup.exe.ms", "3000");
  s.File(L"App\\kept.txt", "never staged");
  s.File(L"App\\core.dll.uTMP", "new core");
  s.File(L"queue.txt", A(report) + "|6|report\r\n" + A(data) + "\r\n" + A(setup) +
                           "|2|nodelete\r\n" + A(kept) + "\r\n" +
                           A(s.Path(L"App\\core.dll")) + "\r\n");
  const std::wstring arguments = Q(s.Path(L"App\\main.exe")) + L" 2 " + Q(s.Path(L"queue.txt"));
  {
    TProcess updater = s.StartUpdater(arguments);
    const std::string waiting = "  waiting until " + A(setup) + " can be opened for writing";
    for (int i = 0; i < 400 && ReadBytes(report).find(waiting) == std::string::npos; ++i) Sleep(10);
    EXPECT_EQ(updater.Wait(200), TimedOut);  // killed in the installer's wait
  }
  EXPECT_EQ(ReadBytes(data), "new data");
  EXPECT_EQ(s.RunUpdater(arguments), 0u);
  EXPECT_EQ(ReadBytes(s.Path(L"App\\core.dll")), "new core");
  const std::string text = ReadBytes(report);
  const std::vector<std::string> lines = ReportLines(text);
  ASSERT_GE(lines.size(), 8u) << text;
  EXPECT_EQ(lines[6].rfind("continues: the run cut off that started 20", 0), 0u) << text;
  EXPECT_EQ(lines[6].substr(lines[6].size() - 4), " UTC") << text;
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "  done by the cut-off run: " + A(data) + " in place"),
      lines.end())
      << text;
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "  not moved " + A(kept) + ".uTMP onto " + A(kept) +
                          ": error 2 (file not found)"),
            lines.end())
      << text;
  EXPECT_EQ(ResultLine(text), "result: failed 1 of 5 lines") << text;
}

// A report path that names the queue spelt otherwise, or a link that a user
// planted at it: the queue and the link's target stay as they were.
TEST(RunReport, AReportPathSpeltOtherwiseOrPlantedAsALinkOverwritesNothing) {
  TScenario s(L"report_planted");
  const std::wstring queue = s.Path(L"queue.txt"), secret = L"C:\\planted\\secret.txt";
  const std::wstring link = L"C:\\planted\\report.txt";
  ASSERT_EQ(ReadBytes(secret), "the user's");
  s.File(L"App\\core.dll.uTMP", "new core");
  for (const std::wstring& report :
       {s.Path(L".\\queue.txt"), s.Path(L"App\\..\\queue.txt"), link}) {
    const std::string text = A(s.Path(L"App\\core.dll")) + "\r\n" + A(report) + "|6|report\r\n";
    s.File(L"queue.txt", text);
    EXPECT_EQ(s.RunUpdater(Q(s.Path(L"App\\main.exe")) + L" 2 " + Q(queue)), 0u) << A(report);
    EXPECT_EQ(ReadBytes(queue), text) << A(report);
    EXPECT_EQ(ReadBytes(secret), "the user's") << A(report);
  }
  EXPECT_EQ(ReadBytes(s.Path(L"App\\core.dll")), "new core");
}

}  // namespace
}  // namespace velmor::wine
