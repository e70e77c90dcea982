// A run cut off at every single operation, then started again with the same
// command line and queue: the second start finishes it, and the end state is
// that of a run never cut off.
#include "app/queue/run_recovery.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>

#include "app/program.h"
#include "platform/text.h"
#include "tests/fake/fake_platform.h"
#include "tests/native/archive_zip_builder.h"
#include "tests/native/shortcut_fakes.h"

namespace velmor {
namespace {

using fake::TFakePlatform;
using fake::TFakeShortcut;

// Thrown from the fake where the run is cut off; no error type, so that
// nothing in the program catches it.
struct TCutOff {};

const std::u16string Main = u"C:\\App\\main.exe";
// A record as another command line and queue left it.
const std::u16string OtherRecord =
    u"C:\\Users\\test\\AppData\\Local\\Temp\\VelmorUpdater-0123456789abcdef.run";

// Whether any record is left in the temp directory.
bool AnyRecord(const TFakePlatform& os) {
  for (const std::u16string& name : os.List(os.TempPath.substr(0, os.TempPath.size() - 1)))
    if (name.starts_with(u"VelmorUpdater-")) return true;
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

bool IsRelease(const std::string& call) {
  for (const char* release :
       {"CloseHandle", "FindClose", "ShellLink.Release", "CoTaskMemFree", "ReleaseMutex"})
    if (call.rfind(release, 0) == 0) return true;
  return false;
}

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
    std::size_t seen = 0;
    std::string where;
    machine.Os.OnCall = [&](const std::string& call) {
      // A release runs in a destructor, which cannot throw: the cut falls on
      // the next operation.
      if (++seen < cut || !where.empty() || IsRelease(call)) return;
      where = call;
      throw TCutOff{};
    };
    EXPECT_THROW(machine.Run(), TCutOff);
    machine.Os.OnCall = nullptr;
    // The process is gone: its handles with it.
    EXPECT_EQ(machine.Os.OpenHandles(), 0u) << where;

    EXPECT_EQ(machine.Run(), 0) << where;
    EXPECT_EQ(machine.State(), expected) << where;
    EXPECT_LE(machine.InstallerStarts, 2) << where;
    doubleStarts += machine.InstallerStarts == 2;
    EXPECT_EQ(machine.Os.OpenHandles(), 0u) << where;
  }
  // Only a cut between the installer's start and the note of it starts it
  // twice.
  EXPECT_LE(doubleStarts, 4);
  std::cout << "cut off at " << operations - 1 << " operations; the installer started twice after "
            << doubleStarts << " of them\n";
}

TEST(CutOffRun, AnUncutRunLeavesNoRecordAndAPlainQueueWritesNone) {
  TMachine machine;
  machine.Os.AddFile(machine.Os.TempPath + u"VelmorQueue.txt", "C:\\App\\core.dll\r\n");
  for (const std::u16string& name : machine.Os.List(u"C:\\App"))  // nothing for the sweep
    if (name != u"core.dll.uTMP" && name.ends_with(u".uTMP"))
      machine.Os.DeleteFileW(u"C:\\App\\" + name);
  ASSERT_EQ(machine.Run(), 0);
  EXPECT_TRUE(machine.Os.CallsNamed({"WriteFile"}).empty());
  EXPECT_FALSE(AnyRecord(machine.Os));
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
  EXPECT_EQ(RunProgram(), 0);
  ExpectOnlyTargetChanged(Os, Os.CommonDesktop + u"\\Main.lnk", Main, Left);
  ExpectOnlyTargetChanged(Os, Os.UserDesktop + u"\\Main.lnk", u" C:\\App\\main.exe", Left);
  EXPECT_EQ(Os.Shortcut(Os.UserDesktop + u"\\Changed.lnk")->Path, u"C:\\Else\\e.exe");
  EXPECT_EQ(Os.CallsNamed({"WinExec"}),
            (std::vector<std::string>{"WinExec(\"C:\\App\\main.exe\" , SW_SHOWNORMAL)",
                                      "WinExec(\" C:\\App\\main.exe\" , SW_SHOWNORMAL)"}));
  EXPECT_TRUE(Os.MessageBoxes.empty());
  // The line progress stays for the run that finishes the update.
  EXPECT_TRUE(Os.Exists(OtherRecord));
}

TEST_F(NoArgumentStart, WhileARunIsInProgressOnlyInformsAndReadsNothing) {
  Os.NamedObjectsElsewhere = {u"Local\\VelmorUpdater.UpdateRun"};
  EXPECT_EQ(RunProgram(), 0);
  ASSERT_EQ(Os.MessageBoxes.size(), 1u);
  EXPECT_EQ(Os.MessageBoxes[0].Text, u"正在更新中，将自动打开……");
  EXPECT_EQ(Os.MessageBoxes[0].Caption, u"软件更新");
  EXPECT_EQ(Os.MessageBoxes[0].Type, 0x40u);
  EXPECT_EQ(Os.Shortcut(Os.UserDesktop + u"\\Main.lnk")->Path, Os.ModuleFileName);
  EXPECT_TRUE(Os.CallsNamed({"CreateFileW", "FindFirstFileW", "WinExec"}).empty());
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
