// The relaunch's start: at the signed-in user's level with the shell's
// token, or WinExec as the updater runs, by the updater's and the shell's
// levels and by each token call that fails; the program gets the same
// command line and window state either way, and the report says which.
//
// What the fake assumes of Windows here, which Wine (without UAC) cannot
// show (learn.microsoft.com):
// - GetShellWindow returns NULL when no shell runs on the caller's desktop
//   ("GetShellWindow function").
// - OpenProcessToken needs PROCESS_QUERY_LIMITED_INFORMATION on the process
//   handle ("OpenProcessToken function").
// - TokenElevation tells whether a token is elevated ("TOKEN_ELEVATION
//   structure"); the shell of a user signed in with UAC on has an unelevated
//   token.
// - CreateProcessWithTokenW needs a primary token with TOKEN_QUERY,
//   TOKEN_DUPLICATE and TOKEN_ASSIGN_PRIMARY; with no current directory the
//   program starts in the caller's ("CreateProcessWithTokenW function").
// - A program whose manifest requires administrator rights cannot be
//   started with an unelevated token: the call fails with
//   ERROR_ELEVATION_REQUIRED, 740 ("System Error Codes (500-999)").
#include <gtest/gtest.h>

#include "app/program.h"
#include "tests/native/report_lines.h"
#include "app/run_state.h"
#include "platform/text.h"
#include "tests/fake/fake_platform.h"

namespace velmor {
namespace {

constexpr uint32_t ShellId = 77;
constexpr std::uintptr_t ShellWindow = 0x10048;
constexpr char16_t Queue[] = u"C:\\Users\\test\\AppData\\Local\\Temp\\VelmorQueue.txt";
constexpr char16_t Main[] = u"C:\\My App\\main.exe";
// The relaunch as WinExec gets it, in code page 1252, and as the program
// gets it either way.
const std::string AnsiLine = "\"C:\\My App\\main.exe\" --fresh \xE9 0";
const std::u16string WideLine = u"\"C:\\My App\\main.exe\" --fresh \u00E9 0";

// The calls on the way, as the fake logs them, for the rows that fail one.
const std::string OwnToken = "OpenProcessToken(self, TOKEN_QUERY)";
const std::string OwnElevation = "GetTokenInformation(token of self, TokenElevation)";
const std::string ShellThread = "GetWindowThreadProcessId";
const std::string ShellProcess = "OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 77)";
const std::string ShellToken = "OpenProcessToken(77, TOKEN_QUERY|TOKEN_DUPLICATE)";
const std::string ShellElevation = "GetTokenInformation(token of 77, TokenElevation)";
const std::string Duplicate =
    "DuplicateTokenEx(token of 77, TOKEN_QUERY|TOKEN_DUPLICATE|TOKEN_ASSIGN_PRIMARY|"
    "TOKEN_ADJUST_DEFAULT|TOKEN_ADJUST_SESSIONID, SecurityImpersonation, TokenPrimary)";
const std::string Start = "CreateProcessWithTokenW(token of 77, 0, " + ToUtf8(WideLine) +
                          ", 0, STARTF_USESHOWWINDOW SW_SHOWNORMAL)";

enum TShell { shAbsent, shElevated, shUnelevated };

// One row's Windows: the updater's and the shell's levels, main.exe, and a
// run state of its own.
class TWorld {
 public:
  TWorld(bool bElevated, TShell shell) {
    ResetRunState();
    Os.AddFile(Main, "MZ");
    Os.AddDirectory(u"C:\\Logs");
    Os.bElevated = bElevated;
    if (shell == shAbsent) return;
    Os.AddProcess(
        {ShellId, u"explorer.exe", u"C:\\Windows\\explorer.exe", true, 0, shell == shElevated});
    Os.ShellWindow = ShellWindow;
    Os.ShellProcessId = ShellId;
  }
  ~TWorld() { ResetRunState(); }
  // The whole update run with a report, finish mode restart.
  void Run() {
    Os.AddFile(Queue, "C:\\Logs\\run.txt|6|report\r\n");
    Os.CommandLine =
        u"\"C:\\Program Files\\Velmor\\VelmorUpdater.exe\" \"C:\\My App\\main.exe\" "
        u"+--fresh \u00E9 0";
    RunProgram();
  }
  std::string RelaunchLine() const {
    for (const std::string& line : ReportLines(Os.Content(u"C:\\Logs\\run.txt")))
      if (line.starts_with("relaunch: ")) return line;
    return {};
  }
  fake::TFakePlatform Os;
};

TEST(Relaunch, StartsAtTheUsersLevelOrAsTheUpdaterRunsWithTheSameCommandLine) {
  struct TCase {
    const char* Name;
    bool bElevated;
    TShell Shell;
    std::string FailingCall;  // fails with Error
    uint32_t Error;
    bool bRequiresAdministrator;
    bool bUserLevel;  // CreateProcessWithTokenW started it; otherwise WinExec
    std::string Level;
  } cases[] = {
      {"unelevated, shell unelevated", false, shUnelevated, "", 0, false, false,
       "not elevated, as this updater runs"},
      {"unelevated, no shell", false, shAbsent, "", 0, false, false,
       "not elevated, as this updater runs"},
      {"unelevated, shell elevated", false, shElevated, "", 0, false, false,
       "not elevated, as this updater runs"},
      {"unelevated, asks for administrator", false, shUnelevated, "", 0, true, false,
       "not elevated, as this updater runs"},
      {"elevated, shell unelevated", true, shUnelevated, "", 0, false, true, "at the user's level"},
      {"elevated, no shell", true, shAbsent, "", 0, false, false,
       "elevated, as there is no shell window"},
      {"elevated, shell elevated", true, shElevated, "", 0, false, false,
       "elevated, as the shell runs elevated"},
      {"elevated, asks for administrator", true, shUnelevated, "", 0, true, false,
       "elevated, as the program requires administrator rights"},
      {"own token", true, shUnelevated, OwnToken, 5, false, false,
       "as this updater runs, whose token cannot be read (error 5 (access denied))"},
      {"own elevation", true, shUnelevated, OwnElevation, 5, false, false,
       "as this updater runs, whose token cannot be read (error 5 (access denied))"},
      {"shell window gone", true, shUnelevated, ShellThread, 1400, false, false,
       "elevated, as GetWindowThreadProcessId failed with error 1400 (Invalid window handle)"},
      {"shell process", true, shUnelevated, ShellProcess, 5, false, false,
       "elevated, as OpenProcess failed with error 5 (access denied)"},
      {"shell token", true, shUnelevated, ShellToken, 5, false, false,
       "elevated, as OpenProcessToken failed with error 5 (access denied)"},
      {"shell elevation", true, shUnelevated, ShellElevation, 5, false, false,
       "elevated, as GetTokenInformation failed with error 5 (access denied)"},
      {"primary copy", true, shUnelevated, Duplicate, 5, false, false,
       "elevated, as DuplicateTokenEx failed with error 5 (access denied)"},
      {"start with the token", true, shUnelevated, Start, 1058, false, false,
       "elevated, as CreateProcessWithTokenW failed with error 1058 (The service cannot be "
       "started, "
       "either because it is disabled or because it has no enabled devices associated with it)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TWorld world(c.bElevated, c.Shell);
    world.Os.FailCall = [&](const std::string& call) {
      return call == c.FailingCall ? c.Error : 0;
    };
    if (c.bRequiresAdministrator) world.Os.RequiresAdministrator.push_back(Main);
    world.Run();
    EXPECT_EQ(world.Os.WinExecLines,
              c.bUserLevel ? std::vector<std::string>{} : std::vector<std::string>{AnsiLine});
    ASSERT_EQ(world.Os.TokenStarts.size(), c.bUserLevel ? 1u : 0u);
    if (c.bUserLevel) {
      const fake::TFakeTokenStart& started = world.Os.TokenStarts[0];
      EXPECT_EQ(started.CommandLine, WideLine);
      EXPECT_EQ(started.Startup.Flags, StartfUseshowwindow);
      EXPECT_EQ(started.Startup.ShowWindow, SwShownormal);
      EXPECT_EQ(started.TokenOf, ShellId);
      EXPECT_FALSE(started.bElevated);
    }
    EXPECT_EQ(world.RelaunchLine(), "relaunch: started " + c.Level + ": " + ToUtf8(WideLine));
    EXPECT_EQ(world.Os.OpenHandles(), 0u);
  }
}

// The calls in order, each handle closed; an installer of the same run is
// started with WinExec, elevated as before.
TEST(Relaunch, TheUserLevelStartCallsInOrderAndInstallersStayElevated) {
  TWorld world(true, shUnelevated);
  world.Os.AddFile(u"C:\\My App\\setup.exe.uTMP", "MZ");
  world.Os.AddFile(Queue, "C:\\My App\\setup.exe|2|setup\r\n");
  world.Os.CommandLine =
      u"\"C:\\Program Files\\Velmor\\VelmorUpdater.exe\" \"C:\\My App\\main.exe\" "
      u"+--fresh \u00E9 0";
  RunProgram();
  EXPECT_EQ(world.Os.CallsNamed({"WinExec", "OpenProcessToken", "GetTokenInformation",
                                 "GetShellWindow", "GetWindowThreadProcessId", "OpenProcess",
                                 "DuplicateTokenEx", "CreateProcessWithTokenW"}),
            (std::vector<std::string>{
                // The run's start asks first, for where its record lives.
                OwnToken, OwnElevation,
                "WinExec(\"C:\\My App\\setup.exe\" \"C:\\My App\\main.exe\", SW_HIDE)", OwnToken,
                OwnElevation, "GetShellWindow", ShellThread, ShellProcess, ShellToken,
                ShellElevation, Duplicate, Start}));
  EXPECT_EQ(world.Os.OpenHandles(), 0u);
}

// The start without arguments starts a left shortcut's program through the
// same routine: at the user's level here.
TEST(Relaunch, TheStartWithoutArgumentsStartsTheLeftShortcutsProgramAtTheUsersLevel) {
  TWorld world(true, shUnelevated);
  fake::TFakePlatform& os = world.Os;
  os.AddFile(u"C:\\App\\main.exe", "MZ");
  os.AddDirectory(os.UserDesktop);
  os.AddDirectory(os.CommonDesktop);
  fake::TFakeShortcut left;
  left.Path = os.ModuleFileName;
  os.AddShortcut(os.UserDesktop + u"\\Main.lnk", left);
  os.AddFile(os.TempPath + u"VelmorUpdater-0123456789abcdef.run",
             "velmor-run 1 0123456789abcdef\n"
             "link C:\\Users\\test\\Desktop\\Main.lnk|C:\\App\\main.exe\n");
  os.CommandLine = u"\"" + os.ModuleFileName + u"\"";
  RunProgram();
  EXPECT_EQ(os.Shortcut(os.UserDesktop + u"\\Main.lnk")->Path, u"C:\\App\\main.exe");
  EXPECT_TRUE(os.WinExecLines.empty());
  ASSERT_EQ(os.TokenStarts.size(), 1u);
  EXPECT_EQ(os.TokenStarts[0].CommandLine, u"\"C:\\App\\main.exe\" ");
  EXPECT_EQ(os.TokenStarts[0].Startup.ShowWindow, SwShownormal);
  EXPECT_EQ(os.TokenStarts[0].TokenOf, ShellId);
}

}  // namespace
}  // namespace velmor
