// The next logon finishes a cut-off run: while a run keeps a recovery record
// it is entered in the RunOnce key (the machine's for a process that may
// write it, else the user's) with its own command line, and the entry goes
// when the run ends, by its end or by an error; a cut leaves it.
#include <gtest/gtest.h>

#include <map>

#include "app/program.h"
#include "tests/native/test_support.h"

namespace velmor {
namespace {

struct TCutOff {};

constexpr char16_t Key[] = u"software\\microsoft\\windows\\currentversion\\runonce\\";
constexpr char16_t Self[] = u"C:\\Program Files\\Velmor\\VelmorUpdater.exe";
constexpr char16_t Arguments[] = u"\"C:\\App\\main.exe\" 2 \"C:\\Work\\queue.txt\"";
// The entry: this program and its arguments, each quoted.
constexpr char16_t Entry[] =
    u"\"C:\\Program Files\\Velmor\\VelmorUpdater.exe\" \"C:\\App\\main.exe\" \"2\" "
    u"\"C:\\Work\\queue.txt\"";

class NextLogon : public TFakeTest {
 protected:
  // Runs the queue; returns the registry as it stood when the installer
  // started, and the exit code.
  std::map<std::u16string, std::u16string> Run(const std::string& queue, int& exitCode) {
    ResetRunState();
    Os.AddDirectory(Os.TempPath.substr(0, Os.TempPath.size() - 1));
    Os.AddFile(u"C:\\App\\main.exe", "MZ");
    Os.AddFile(u"C:\\App\\setup.exe.uTMP", "MZ");
    Os.AddFile(u"C:\\App\\core.dll.uTMP", "new");
    Os.AddFile(u"C:\\App\\tool.exe.uTMP", "MZ");
    Os.AddFile(u"C:\\Work\\queue.txt", queue);
    Os.CommandLine = u"\"" + std::u16string(Self) + u"\" " + Arguments;
    std::map<std::u16string, std::u16string> atInstaller;
    Os.OnWinExec = [&](const std::string&, uint32_t) {
      atInstaller = Os.Registry;
      if (bCutAtInstaller) throw TCutOff{};
      return 33u;
    };
    exitCode = RunProgram();
    return atInstaller;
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
  };
  for (const TCase& c : cases) {
    Os.bMayWriteMachineRegistry = c.bElevated;
    int exitCode = -1;
    EXPECT_EQ(Shown(Run(c.Queue, exitCode)), c.During) << c.Name;
    EXPECT_EQ(exitCode, c.ExitCode) << c.Name;
    EXPECT_TRUE(Os.Registry.empty()) << c.Name;
  }
  // A queue of plain lines keeps no record and enters nothing.
  Forget();
  int exitCode = -1;
  Run(Plain, exitCode);
  EXPECT_TRUE(Calls({"RegSetKeyValueW"}).empty());
  EXPECT_TRUE(Calls({"RegDeleteKeyValueW"}).empty());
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

}  // namespace
}  // namespace velmor
