/*
 * Checks how an update run ends, against a fake system that holds files and processes in memory
 * and records the calls made to it. Tests set up files, processes and the shared RunState(), run
 * the sweep, CompleteRun or the process killer, then compare what is left and which calls were
 * made, in order. RunState() must be filled before the call, since the finish mode in it decides
 * both hiding and relaunching.
 */
#include "app/queue/completion.h"

#include "app/side_modes.h"
#include "tests/native/test_support.h"

namespace velmor {
namespace {

using Completion = TMainProgramTest;

TEST_F(Completion, SweepPutsEveryStagedEntryOfTheDirectoryInPlace) {
  Os.AddFile(u"C:\\App\\notes.txt.UTMP", "notes");
  // A plain replacing move is refused over a read-only file, so the sweep has to get past this
  // attribute for "new" to arrive.
  Os.AddFile(u"C:\\App\\lib.dll", "old", FileAttributeReadonly);
  Os.AddFile(u"C:\\App\\lib.dll.uTMP", "new");
  Os.AddFile(u"C:\\App\\sub\\deep.dll.uTMP", "deep");
  Os.AddDirectory(u"C:\\App\\folder.uTMP");
  SweepStagedFiles();
  EXPECT_EQ(Os.Content(u"C:\\App\\notes.txt"), "notes");
  EXPECT_EQ(Os.Content(u"C:\\App\\lib.dll"), "new");
  EXPECT_EQ(Os.Attributes(u"C:\\App\\lib.dll"), FileAttributeArchive);
  EXPECT_TRUE(Os.Exists(u"C:\\App\\sub\\deep.dll.uTMP"));  // subdirectories are not searched
  EXPECT_TRUE(Os.IsDirectory(u"C:\\App\\folder"));         // a directory is handled like a file
  EXPECT_EQ(Os.List(u"C:\\App"),
            (std::vector<std::u16string>{u"folder", u"lib.dll", u"notes.txt", u"sub"}));
}

TEST_F(Completion, SweptMainProgramIsHiddenOnlyForExternSetupAndAnExactPath) {
  struct TCase {
    int FinishMode;
    std::u16string MainProgramPath;
    // 0x20 is the archive bit; 0x22 adds the hidden bit 0x02.
    uint32_t Attributes;
  } cases[] = {
      {fmExternSetup, u"C:\\App\\main.exe", 0x22},
      {fmRestart, u"C:\\App\\main.exe", 0x20},
      {fmNoRestart, u"C:\\App\\main.exe", 0x20},
      {fmExternSetup, u"C:\\App\\MAIN.exe", 0x20},  // another letter case
  };
  for (const TCase& c : cases) {
    // Each sweep uses up the staged file, so every case stages it again. The first case leaves
    // main.exe hidden, so the second also shows that the replacement does not inherit that.
    Os.AddFile(u"C:\\App\\main.exe.uTMP", "new");
    RunState().FinishMode = c.FinishMode;
    RunState().MainProgramPath = c.MainProgramPath;
    SweepStagedFiles();
    EXPECT_EQ(Os.Attributes(u"C:\\App\\main.exe"), c.Attributes)
        << c.FinishMode << U8(c.MainProgramPath);
  }
}

TEST_F(Completion, RelaunchDecisionByFinishMode) {
  struct TCase {
    int FinishMode;
    std::vector<std::string> Steps;
  } cases[] = {
      {fmRestart, {"WinExec(\"C:\\App\\main.exe\" -x, SW_SHOWNORMAL)"}},
      {fmExternSetup,
       {"CreateFileW(C:\\App\\main.exe, GENERIC_WRITE, FILE_SHARE_WRITE, OPEN_EXISTING)",
        "DeleteFileW(C:\\App\\main.exe)", "WinExec(\"C:\\App\\main.exe\" -x, SW_SHOWNORMAL)"}},
      {fmNoRestart, {}},
  };
  for (const TCase& c : cases) {
    // The fmExternSetup case deletes the program, so it is put back for each case.
    Os.AddFile(u"C:\\App\\main.exe", "MZ");
    Forget();
    RunState().FinishMode = c.FinishMode;
    RunState().RelaunchArguments = u"-x";
    CompleteRun();
    EXPECT_EQ(Calls({"CreateFileW", "DeleteFileW", "WinExec"}), c.Steps) << c.FinishMode;
    EXPECT_EQ(Os.Exists(u"C:\\App\\main.exe"), c.FinishMode != fmExternSetup);
  }
}

TEST_F(Completion, ReleasesTheRunsObjects) {
  RunState().FirstRecord = {u"a"};
  RunState().LinkFileList = {u"x.lnk"};
  RunState().KeptLinks = {{u"y.lnk", u"C:\\App\\main.exe"}};
  RunState().ShortcutLink = std::make_unique<TShortcutLink>();
  // With this mode no program is launched, which leaves only the release to observe.
  RunState().FinishMode = fmNoRestart;
  CompleteRun();
  EXPECT_TRUE(RunState().FirstRecord.empty());
  EXPECT_TRUE(RunState().LinkFileList.empty());
  EXPECT_TRUE(RunState().KeptLinks.empty());
  EXPECT_EQ(RunState().ShortcutLink, nullptr);
}

TEST_F(Completion, ProcessKillerKillsFourTimesWithItsPauses) {
  int starts = 0;
  Os.StartProcess(u"C:\\Apps\\tool.exe");
  Os.OnSleep = [&](uint32_t) {  // the tool starts itself again during every pause
    Os.StartProcess(u"C:\\Apps\\TOOL.exe");
    ++starts;
  };
  RunProcessKillerMode(u"C:\\Apps\\tool.exe");
  // Four rounds of one snapshot and one kill, with a pause only between rounds: 4 + 4 + 3 = 11
  // calls. With no pause after the last kill, the tool cannot come back and the process list ends
  // empty.
  EXPECT_EQ(Calls({"CreateToolhelp32Snapshot", "TerminateProcess", "Sleep"}).size(), 4u + 4u + 3u);
  EXPECT_EQ(Calls({"Sleep"}),
            (std::vector<std::string>{"Sleep(1000)", "Sleep(2000)", "Sleep(2000)"}));
  EXPECT_TRUE(Os.Processes.empty());
  EXPECT_EQ(starts, 3);
}

}  // namespace
}  // namespace velmor
