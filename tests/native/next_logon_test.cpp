// The next logon finishes a cut-off run: while a run keeps a recovery record
// it is entered in the RunOnce key (the machine's for a process that may
// write it, else the user's) with its own command line, and the entry goes
// when the run ends, by its end or by an error; a cut leaves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/program.h"
#include "tests/native/cut_off.h"
#include "tests/native/report_lines.h"
#include "tests/native/test_support.h"

namespace velmor {
namespace {

constexpr char16_t Key[] = u"software\\microsoft\\windows\\currentversion\\runonce\\";
// The entry: this program and its arguments, each quoted.
constexpr char16_t Entry[] =
    u"\"C:\\Program Files\\Velmor\\VelmorUpdater.exe\" \"C:\\App\\main.exe\" \"2\" "
    u"\"C:\\Work\\queue.txt\"";

class NextLogon : public TFakeTest {
 protected:
  // Runs the queue; returns the registry as it stood when the run first
  // moved a staged file, and the exit code.
  std::map<std::u16string, std::u16string> Run(const std::string& queue, int& exitCode) {
    ResetRunState();
    Os.AddDirectory(Os.TempPath.substr(0, Os.TempPath.size() - 1));
    Os.AddFile(u"C:\\App\\main.exe", "MZ");
    Os.AddFile(u"C:\\App\\setup.exe.uTMP", "MZ");
    Os.AddFile(u"C:\\App\\core.dll.uTMP", "new");
    Os.AddFile(u"C:\\App\\tool.exe.uTMP", "MZ");
    Os.AddFile(QueuePath, queue);
    Os.CommandLine =
        u"\"" + Os.ModuleFileName + u"\" \"C:\\App\\main.exe\" 2 \"" + QueuePath + u"\"";
    AtFirstMove.reset();
    Os.OnCall = [this](const std::string& call) {
      if (!AtFirstMove && call.starts_with("MoveFile") && call.find(".uTMP, ") != std::string::npos)
        AtFirstMove = Os.Registry;
    };
    Os.OnWinExec = [&](const std::string&, uint32_t) {
      if (bCutAtInstaller) throw TCutOff{};
      return 33u;
    };
    exitCode = RunProgram();
    return AtFirstMove.value_or(std::map<std::u16string, std::u16string>{});
  }
  static std::map<std::u16string, std::u16string> EntryIn(const char16_t* root) {
    return {{std::u16string(root) + Key + u"velmorupdater.<id>", Entry}};
  }
  // The registry with the run's identity in the value name shown as <id>.
  static std::map<std::u16string, std::u16string> Shown(
      const std::map<std::u16string, std::u16string>& registry) {
    std::map<std::u16string, std::u16string> shown;
    for (const auto& [name, text] : registry) {
      const std::size_t dot = name.rfind(u'.');
      shown[dot == std::u16string::npos ? name : name.substr(0, dot + 1) + u"<id>"] = text;
    }
    return shown;
  }
  bool bCutAtInstaller = false;
  std::optional<std::map<std::u16string, std::u16string>> AtFirstMove;
  std::u16string QueuePath = u"C:\\Work\\queue.txt";
};

constexpr char Recorded[] = "C:\\App\\setup.exe|2|nodelete\r\n";  // its move is noted
// Nothing left for the sweep either.
constexpr char Plain[] = "C:\\App\\core.dll\r\nC:\\App\\setup.exe\r\nC:\\App\\tool.exe\r\n";
constexpr char Failing[] = "C:\\App\\setup.exe|2|nodelete\r\nC:\\App\\tool.exe|1|exerandom\r\n";

TEST_F(NextLogon, ARecordedRunIsEnteredWhileItRunsAndRemovedWhenItEnds) {
  struct TCase {
    const char* Name;
    const char* Queue;
    bool bElevated;
    int ExitCode;
    std::map<std::u16string, std::u16string> During;
  } cases[] = {
      {"the user's key", Recorded, false, 0, EntryIn(u"HKCU\\")},
      {"the machine's key, elevated", Recorded, true, 0, EntryIn(u"HKLM\\")},
      {"ended by an error", Failing, false, 1, EntryIn(u"HKCU\\")},
      // Its header comes before its first move: a cut after it is finished
      // at the next logon too.
      {"plain lines", Plain, false, 0, EntryIn(u"HKCU\\")},
  };
  for (const TCase& c : cases) {
    Os.bMayWriteMachineRegistry = c.bElevated;
    int exitCode = -1;
    EXPECT_EQ(Shown(Run(c.Queue, exitCode)), c.During) << c.Name;
    EXPECT_EQ(exitCode, c.ExitCode) << c.Name;
    EXPECT_TRUE(Os.Registry.empty()) << c.Name;
  }
  // A queue of plain lines is entered from its first move on, and removed.
  Forget();
  int exitCode = -1;
  Run(Plain, exitCode);
  EXPECT_FALSE(Calls({"RegSetKeyValueW"}).empty());
  EXPECT_FALSE(Calls({"RegDeleteKeyValueW"}).empty());
  EXPECT_TRUE(Os.Registry.empty());
}

TEST_F(NextLogon, ACutLeavesTheEntryAndTheRunThatFinishesItRemovesIt) {
  bCutAtInstaller = true;
  int exitCode = -1;
  EXPECT_THROW(Run(Recorded, exitCode), TCutOff);
  Os.EndProcess();
  EXPECT_EQ(Shown(Os.Registry), EntryIn(u"HKCU\\"));
  // Windows removes the entry as it starts it: the finishing run enters
  // itself again, and removes itself at its end.
  Os.Registry.clear();
  bCutAtInstaller = false;
  EXPECT_EQ(Shown(Run(Recorded, exitCode)), EntryIn(u"HKCU\\"));
  EXPECT_EQ(exitCode, 0);
  EXPECT_TRUE(Os.Registry.empty());
}

// Windows does not start a RunOnce command line of more than 260 characters
// ("Run and RunOnce Registry Keys", Microsoft docs). A longer one is entered
// as this program alone, whose start without arguments finishes the run from
// its record; when even its path is too long, nothing is entered. The report
// says which.
TEST_F(NextLogon, ACommandLineWindowsWouldNotStartIsEnteredShortOrNotAtAll) {
  // The entry is the quoted updater, then the main program, "2" and the
  // queue, each quoted: 68 characters and the queue path's.
  const auto queueOf = [](std::size_t length) {
    return u"C:\\Work\\" + std::u16string(length - 18, u'q') + u"\\queue.txt";
  };
  const std::u16string longUpdater = u"C:\\" + std::u16string(238, u'u') + u"\\VelmorUpdater.exe";
  struct TCase {
    const char* Name;
    std::u16string Updater, Queue;
    bool bEntered, bWhole;
    const char* ReportLine;  // "" for none
  } cases[] = {
      {"260 characters", Os.ModuleFileName, queueOf(192), true, true, ""},
      {"261 characters", Os.ModuleFileName, queueOf(193), true, false,
       "  next logon: entered as a start without arguments: the run's command line has 261 "
       "characters, more than the 260 Windows starts"},
      {"an updater path of 259 characters", longUpdater, queueOf(30), false, false,
       "  next logon: not entered: this program's path alone has 261 characters, more than the 260 "
       "Windows starts"},
  };
  const std::string queue = "C:\\Work\\report.txt|6|report\r\nC:\\App\\setup.exe|2|nodelete\r\n";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Os.Registry.clear();
    Os.ModuleFileName = c.Updater;
    QueuePath = c.Queue;
    int exitCode = -1;
    const std::map<std::u16string, std::u16string> during = Run(queue, exitCode);
    EXPECT_EQ(exitCode, 0);
    ASSERT_EQ(during.size(), c.bEntered ? 1u : 0u);
    if (c.bEntered) {
      const std::u16string& entry = during.begin()->second;
      EXPECT_LE(entry.size(), 260u);
      EXPECT_EQ(entry.size() == 260, c.bWhole);
      EXPECT_EQ(entry.starts_with(u"\"" + c.Updater + u"\""), true);
    }
    const std::vector<std::string> lines = ReportLines(Os.Content(u"C:\\Work\\report.txt"));
    const auto said = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("  next logon: ");
    });
    EXPECT_EQ(said == lines.end() ? "" : *said, c.ReportLine);
  }
}

// The short entry, started at the next logon, finishes the run cut off in
// its installer: the installer runs again, the entry goes and no message
// box shows.
TEST_F(NextLogon, TheShortEntryFinishesTheRunAtTheNextLogon) {
  QueuePath = u"C:\\Work\\" + std::u16string(200, u'q') + u"\\queue.txt";
  bCutAtInstaller = true;
  int exitCode = -1;
  EXPECT_THROW(Run(Recorded, exitCode), TCutOff);
  Os.EndProcess();
  ASSERT_EQ(Os.Registry.size(), 1u);
  const std::u16string entry = Os.Registry.begin()->second;
  EXPECT_EQ(entry, u"\"" + Os.ModuleFileName + u"\"");
  // Windows removes the entry as it starts it.
  Os.Registry.clear();
  bCutAtInstaller = false;
  ResetRunState();
  Os.CommandLine = entry;
  int installerStarts = 0;
  Os.OnWinExec = [&](const std::string& line, uint32_t) {
    installerStarts += line.find("setup.exe") != std::string::npos;
    return 33u;
  };
  Forget();
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(installerStarts, 1);
  EXPECT_TRUE(Os.Exists(u"C:\\App\\setup.exe"));
  EXPECT_FALSE(Os.Exists(u"C:\\App\\setup.exe.uTMP"));
  EXPECT_TRUE(Os.Registry.empty());
  EXPECT_TRUE(Calls({"MessageBoxW"}).empty());
}

}  // namespace
}  // namespace velmor
