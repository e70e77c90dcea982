// The relaunch with the real calls: through the shell's token when a shell
// window of an unelevated process is there, WinExec otherwise; the program
// gets the same command line and window state either way. Wine runs every
// program elevated and starts a program with a token as the caller runs, so
// the levels themselves are the native table's (relaunch_test.cpp).
#include <gtest/gtest.h>
#include <shlobj.h>

#include "tests/native/report_lines.h"
#include "tests/wine/scenario.h"

namespace velmor::wine {
namespace {

std::string A(const std::wstring& path) { return WideToUtf8(path); }  // ASCII paths
std::wstring Q(const std::wstring& text) { return L"\"" + text + L"\""; }

enum TShell { shNone, shUnelevated, shElevated };

// The stand-in shell for a scenario, gone (and its window with it) at the end.
class TShellWindow {
 public:
  TShellWindow(TScenario& s, TShell shell) {
    if (shell == shNone) return;
    Exe = s.Helper(L"standin_shell", L"shell\\explorer.exe");
    const std::wstring line = Q(Exe);
    Process = shell == shUnelevated ? StartUnelevated(line, s.Root()) : Start(line, s.Root());
    EXPECT_TRUE(WaitForFile(Exe + L".log", 20000)) << "the shell window was not set";
  }
  ~TShellWindow() {
    if (Exe.empty()) return;
    TScenario::Stop(Exe);
    Process.Wait(10000);
  }

 private:
  std::wstring Exe;
  TProcess Process;
};

std::string RelaunchLine(const std::wstring& report) {
  for (const std::string& line : ReportLines(ReadBytes(report)))
    if (line.starts_with("relaunch: ")) return line;
  return {};
}

TEST(UserLevel, TheRelaunchGetsTodaysCommandLineAndWindowStateAnyWay) {
  struct TCase {
    const char* Name;
    TShell Shell;
    bool bUnelevatedUpdater;  // VelmorUpdater-user.exe, started unelevated
    int FinishMode;
    std::string Level;
  } cases[] = {
      {"restart_user_level", shUnelevated, false, 0, "at the user's level"},
      {"restart_shell_elevated", shElevated, false, 0, "elevated, as the shell runs elevated"},
      {"restart_no_shell", shNone, false, 0, "elevated, as there is no shell window"},
      // The read-only file survives the deletion, so there is a program to start.
      {"externsetup_user_level", shUnelevated, false, 1, "at the user's level"},
      {"user_updater", shUnelevated, true, 0, "not elevated, as this updater runs"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TScenario s(std::wstring(L"user_level_") + Utf8ToWide(c.Name));
    const std::wstring main = s.Helper(L"standin_main", L"My App\\main.exe");
    TScenario::Stop(main);  // the relaunched program logs and ends
    if (c.FinishMode == 1) {
      ASSERT_TRUE(SetFileAttributesW(main.c_str(), FILE_ATTRIBUTE_READONLY));
    }
    s.File(L"queue.txt", A(s.Path(L"report.txt")) + "|6|report\r\n");
    TShellWindow shell(s, c.Shell);
    const std::wstring arguments = Q(main) + L" \"+--fresh " + std::to_wstring(c.FinishMode) +
                                   L"\" " + Q(s.Path(L"queue.txt"));
    const std::wstring updater =
        c.bUnelevatedUpdater ? BuildDirectory() + L"\\VelmorUpdater-user.exe" : UpdaterPath();
    TProcess run = c.bUnelevatedUpdater ? StartUnelevated(Q(updater) + L" " + arguments, s.Root())
                                        : Start(Q(updater) + L" " + arguments, s.Root());
    EXPECT_EQ(run.Wait(60000), 0u);
    const std::string commandLine = A(Q(main)) + " --fresh " + std::to_string(c.FinishMode);
    ASSERT_TRUE(WaitForFile(main + L".log", 10000));
    EXPECT_EQ(LogLines(main), std::vector<std::string>{commandLine});
    EXPECT_EQ(ReadBytes(main + L".show"), "1\n");  // SW_SHOWNORMAL
    EXPECT_EQ(RelaunchLine(s.Path(L"report.txt")),
              "relaunch: started " + c.Level + ": " + commandLine);
    SetFileAttributesW(main.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

// The start without arguments starts the program a left shortcut pointed at
// through the same routine.
TEST(UserLevel, TheStartWithoutArgumentsStartsTheLeftShortcutsProgramThroughTheShell) {
  TScenario s(L"user_level_no_arguments");
  const std::wstring main = s.Helper(L"standin_main", L"My App\\main.exe");
  TScenario::Stop(main);
  wchar_t desktop[MAX_PATH] = {};
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, desktop, CSIDL_DESKTOPDIRECTORY, FALSE));
  const std::wstring link = std::wstring(desktop) + L"\\User Level Left.lnk";
  EXPECT_EQ(Start(Q(HelperPath(L"link_tool")) + L" create " + Q(link) + L" " + Q(UpdaterPath()) +
                      L" \"\" left",
                  L"")
                .Wait(20000),
            0u);
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring record = std::wstring(temp) + L"VelmorUpdater-userlevel.run";
  // Gone at the end whatever happens, so that no later start finds them.
  struct TRemoved {
    std::wstring Link, Record;
    ~TRemoved() {
      DeleteFileW(Link.c_str());
      DeleteFileW(Record.c_str());
    }
  } removed{link, record};
  WriteBytes(record, "velmor-run 1 0123456789abcdef\nlink " + A(link) + "|" + A(main) + "\n");
  TShellWindow shell(s, shUnelevated);
  EXPECT_EQ(Start(Q(UpdaterPath()), s.Root()).Wait(60000), 0u);
  ASSERT_TRUE(WaitForFile(main + L".log", 10000));
  EXPECT_EQ(LogLines(main), std::vector<std::string>{A(Q(main)) + " "});
  EXPECT_EQ(ReadBytes(main + L".show"), "1\n");
}

}  // namespace
}  // namespace velmor::wine
