// The queue writer for applications: what it refuses, and that what it
// writes is what the updater reads as meant, checked with the updater's own
// queue and command-line code.
#include "velmor/update_queue.h"

#include "app/command_line.h"
#include "app/run_arguments.h"
#include "tests/native/test_support.h"
#include "tools/velmor_queue/queue_report.h"

namespace velmor {
namespace {

using queue::TFinishMode;
using queue::TInstallerKind;
using queue::TUpdateQueue;
using queue::TUpdateQueueError;

class UpdateQueue : public TFakeTest {};

TEST_F(UpdateQueue, RefusesEveryLineThatWouldFailOnTheUsersMachine) {
  struct TCase {
    const char* What;
    void (*Call)(TUpdateQueue&);
  } cases[] = {
      {"empty path", [](TUpdateQueue& q) { q.AddReplacement(L""); }},
      {"bar in a path", [](TUpdateQueue& q) { q.AddReplacement(L"C:\\App\\a|b.dll"); }},
      {"line feed in a path",
       [](TUpdateQueue& q) { q.AddReplacement(L"C:\\App\\a.dll\nC:\\b.dll"); }},
      {"blank at the end", [](TUpdateQueue& q) { q.AddReplacement(L"C:\\App\\a.dll "); }},
      {"not in the code page", [](TUpdateQueue& q) { q.AddReplacement(L"C:\\App\\\u4F60.dll"); }},
      {"installer not .exe", [](TUpdateQueue& q) { q.AddInstaller(L"C:\\App\\setup.msi"); }},
      {"installer .exe only in a directory",
       [](TUpdateQueue& q) { q.AddInstaller(L"C:\\App.exe\\setup"); }},
      {"bar in parameters",
       [](TUpdateQueue& q) { q.AddInstallerWithParameters(L"C:\\App\\s.exe", L"/a|b"); }},
      {"shortcut not .lnk",
       [](TUpdateQueue& q) { q.AddShortcut(L"C:\\App\\t.exe", L"Tool.lnk.bak"); }},
      {"shortcut .lnk only in a directory",
       [](TUpdateQueue& q) { q.AddDatedCopy(L"C:\\App\\t.exe", L"C:\\dir.lnk\\T"); }},
      {"keeplink after the first line",
       [](TUpdateQueue& q) {
         q.AddReplacement(L"C:\\App\\a.dll");
         q.AddMainProgram({true});
       }},
      {"relaunch arguments with a blank",
       [](TUpdateQueue& q) { q.UpdaterArguments(L"C:\\q.txt", TFinishMode::fmRestart, L"a b"); }},
      {"relaunch arguments ending in 2",
       [](TUpdateQueue& q) {
         q.UpdaterArguments(L"C:\\q.txt", TFinishMode::fmRestart, L"--port2");
       }},
      {"relaunch arguments without a restart",
       [](TUpdateQueue& q) { q.UpdaterArguments(L"C:\\q.txt", TFinishMode::fmNoRestart, L"-x"); }},
      {"report with a blank at the end", [](TUpdateQueue& q) { q.SetReport(L"C:\\App\\r.log "); }},
      {"report on a staged file", [](TUpdateQueue& q) { q.SetReport(L"C:\\App\\a.dll.UTMP"); }},
      {"report on the queue",
       [](TUpdateQueue& q) {
         q.SetReport(L"C:\\Q.TXT");
         q.UpdaterArguments(L"C:\\q.txt", TFinishMode::fmRestart);
       }},
      {"report on the queue it writes",
       [](TUpdateQueue& q) {
         q.SetReport(L"C:\\Temp\\q.txt");
         q.Write(L"C:\\temp\\q.txt");
       }},
      {"report on a replaced file",
       [](TUpdateQueue& q) {
         q.SetReport(L"C:\\App\\a.DLL");
         q.AddReplacement(L"C:\\App\\a.dll");
         q.Text();
       }},
      {"report on the main program",
       [](TUpdateQueue& q) {
         q.SetReport(L"c:\\app\\main.exe");
         q.Text();
       }},
  };
  for (const TCase& c : cases) {
    TUpdateQueue q(L"C:\\App\\main.exe");
    EXPECT_THROW(c.Call(q), TUpdateQueueError) << c.What;
  }
  EXPECT_THROW(TUpdateQueue(L"C:\\A+B\\main.exe"), TUpdateQueueError);
  EXPECT_THROW(TUpdateQueue(L"C:\\App\\\"main.exe"), TUpdateQueueError);
}

TEST_F(UpdateQueue, EveryLineItWritesIsCleanAndGetsTheActionItWasWrittenFor) {
  TUpdateQueue q(L"C:\\App\\main.exe");
  q.AddMainProgram({true, true, TFinishMode::fmNoRestart});
  q.AddReplacement(L"C:\\App\\caf\u00E9.dll");
  q.AddInstaller(L"C:\\App\\setup.exe");
  q.AddInstaller(L"C:\\App\\keep.EXE", TInstallerKind::ikInstallerKept);
  q.AddInstaller(L"C:\\App\\data.exe", TInstallerKind::ikSfx);
  q.AddInstaller(L"C:\\App\\data2.exe", TInstallerKind::ikSfxAfterMove);
  q.AddInstallerWithParameters(L"C:\\App\\s.exe", L" /S /D=C:\\x ");
  q.AddZipArchive(L"C:\\App\\d.zip");
  q.AddZipArchive(L"C:\\App\\d2.zip", true);
  q.AddKill(L"C:\\App\\helper.exe");
  q.AddKill(L"C:\\App\\tray.exe", false);
  q.AddDelete(L"C:\\App\\old.dll");
  q.AddShortcut(L"C:\\App\\tool.exe", L"Tool.lnk");
  q.AddDatedCopy(L"C:\\App\\tool.exe", L"Tool copy.LNK");
  q.SetReport(L"C:\\App\\tray.exe.log");
  const std::string text = q.Text();
  EXPECT_EQ(text.substr(0, 52), "C:\\App\\main.exe|0|mainexe|keeplink|norestart\r\nC:\\App");
  EXPECT_NE(text.find("caf\xE9.dll\r\n"), std::string::npos);  // in code page 1252

  checker::TRunContext context;
  context.MainProgramPath = u"C:\\App\\main.exe";
  const checker::TQueueReport report = checker::ExplainQueue(text, context);
  EXPECT_TRUE(report.Findings.empty())
      << U8(report.Findings.empty() ? u"" : report.Findings[0].Message);
  std::vector<std::string> actions;
  for (const checker::TLineReport& line : report.Lines)
    actions.push_back(checker::ActionCode(*line.Action));
  EXPECT_EQ(
      actions,
      (std::vector<std::string>{
          "main-program-replacement", "plain-replacement", "installer", "installer-kept",
          "self-extracting-archive", "self-extracting-archive-after-a-successful-move",
          "installer-with-parameters", "zip-archive", "zip-archive", "kill-then-replace",
          "kill-only", "delete-file", "replacement-with-desktop-shortcut", "random-name-copy",
          "report"}));
  EXPECT_TRUE(text.ends_with("\r\nC:\\App\\tray.exe.log|6|report\r\n"));
  EXPECT_EQ(report.FinishMode, fmNoRestart);
}

TEST_F(UpdateQueue, TheUpdaterReadsTheArgumentsItGivesAsMeant) {
  struct TCase {
    TFinishMode Mode;
    std::wstring Relaunch;
    int FinishMode;
    std::u16string RelaunchArguments;
  } cases[] = {
      {TFinishMode::fmRestart, L"", fmRestart, u""},
      {TFinishMode::fmRestart, L"--updated", fmRestart, u"--updated"},
      {TFinishMode::fmExternSetup, L"", fmExternSetup, u""},
      {TFinishMode::fmNoRestart, L"", fmNoRestart, u""},
  };
  for (const TCase& c : cases) {
    TUpdateQueue q(L"C:\\My App\\main.exe");
    const std::wstring line = q.UpdaterArguments(L"C:\\Temp\\my queue.txt", c.Mode, c.Relaunch);
    const std::vector<std::u16string> arguments =
        SplitCommandLine(u"VelmorUpdater.exe " + std::u16string(line.begin(), line.end()));
    EXPECT_EQ(RunModeOf(arguments), rmUpdateRun);
    EXPECT_EQ(QueueFilePathOf(arguments), u"C:\\Temp\\my queue.txt");
    EXPECT_EQ(arguments[0], u"C:\\My App\\main.exe");
    EXPECT_EQ(FinishModeOf(ArgumentStringOf(arguments)), c.FinishMode);
    EXPECT_EQ(RelaunchArgumentsOf(ArgumentStringOf(arguments)), c.RelaunchArguments);
  }
}

}  // namespace
}  // namespace velmor
