#include "app/program.h"

#include <algorithm>

#include "app/directory_lock.h"

#include "platform/errors.h"
#include "tests/native/test_support.h"
#include "velmor/run_record_name.h"

namespace velmor {
namespace {

// The trailing space separates the quoted program path from whatever arguments a test appends.
constexpr char16_t Self[] = u"\"C:\\Program Files\\Velmor\\VelmorUpdater.exe\" ";
// The queue file used when the command line names none.
constexpr char16_t TempQueue[] = u"C:\\Users\\test\\AppData\\Local\\Temp\\VelmorQueue.txt";

class Program : public TFakeTest {
 protected:
  // Sets the full command line, the program's own path included, because the program parses that
  // text itself. The result is the process exit code.
  int Run(const std::u16string& arguments) {
    Os.CommandLine = Self + arguments;
    return RunProgram();
  }
  // Looks for any open with read access, whatever the path. An attempt on a file that does not
  // exist counts too, which the mode table relies on, as it adds no queue file.
  bool ReadAnyQueue() const {
    for (const std::string& call : Os.Calls)
      if (call.find("GENERIC_READ") != std::string::npos) return true;
    return false;
  }
};

// Without a run in progress, it only looks whether a cut-off run left a
// record (tests/native/run_recovery_test.cpp).
TEST_F(Program, NoArgumentsShowsTheInformationMessageAndReadsNoFile) {
  Os.bElevated = true;  // VelmorUpdater.exe, as its manifest asks
  Os.AddFile(TempQueue, "C:\\App\\a.dll\r\n");
  EXPECT_EQ(Run(u""), 0);
  ASSERT_EQ(Os.MessageBoxes.size(), 1u);
  EXPECT_EQ(Os.MessageBoxes[0].Text, u"正在更新中，将自动打开……");
  EXPECT_EQ(Os.MessageBoxes[0].Caption, u"软件更新");
  EXPECT_EQ(Os.MessageBoxes[0].Type, 0x40u);
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{
                "SetDefaultDllDirectories(0x800)", "OleInitialize",
                "OpenMutexW(SYNCHRONIZE, FALSE, Local\\VelmorUpdater.UpdateRun)",
                // The desktops, for the shortcuts a record may name.
                "SHGetSpecialFolderLocation(0x10)", "SHGetPathFromIDListW", "CoTaskMemFree(0x7001)",
                "SHGetSpecialFolderLocation(0x19)", "SHGetPathFromIDListW", "CoTaskMemFree(0x7002)",
                // The state directory, made or checked, and its records.
                "OpenProcessToken(self, TOKEN_QUERY)",
                "GetTokenInformation(token of self, TokenElevation)", "CloseHandle(token)",
                "SHGetFolderPathW(0x23)", "GetFileAttributesW(C:\\ProgramData)",
                "CreateDirectoryWithSecurityW(C:\\ProgramData\\VelmorUpdater, "
                "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU))",
                "GetFileAttributesW(C:\\ProgramData)",
                "GetFileAttributesW(C:\\ProgramData\\VelmorUpdater)", "GetSystemDirectoryW",
                "GetNamedSecurityInfoW(C:\\Windows\\system32)",
                "GetNamedSecurityInfoW(C:\\ProgramData\\VelmorUpdater)",
                "FindFirstFileW(C:\\ProgramData\\VelmorUpdater\\~*.new)",
                "FindFirstFileW(C:\\ProgramData\\VelmorUpdater\\*.run)",
                // The former place of records, for their shortcuts.
                "GetTempPathW(260)",
                "FindFirstFileW(C:\\Users\\test\\AppData\\Local\\Temp\\VelmorUpdater-*.run)",
                "MessageBoxW(0, 正在更新中，将自动打开……, 软件更新, 0x40)", "OleUninitialize"}));
}

TEST_F(Program, ModeSelectionRows) {
  struct TCase {
    std::u16string Arguments;
    bool bKiller, bShortcutStore, bReadsQueue;
  } cases[] = {
      {u"SpecifyKiller tool.exe", true, false, false},
      {u"specifykiller tool.exe", false, true, true},    // exact letter case only
      {u"SpecifyKiller tool.exe 0", false, true, true},  // exactly two arguments
      {u"referrer app.exe extra.dat", false, true, false},
      {u"Referrer app.exe extra.dat", false, true, true},
      {u"referrer app.exe", false, true, true},
      {u"C:\\App\\main.exe 0", false, true, true},
  };
  for (const TCase& c : cases) {
    // The rows share one fixture, so calls or state left by an earlier row would decide the checks
    // of the next.
    Os.Calls.clear();
    ResetRunState();
    EXPECT_EQ(Run(c.Arguments), 0) << U8(c.Arguments);
    // The killer mode is recognised by its first pause being 1000 ms. The emptiness test comes
    // first because [0] on an empty list is undefined.
    EXPECT_EQ(!Calls({"Sleep"}).empty() && Calls({"Sleep"})[0] == "Sleep(1000)", c.bKiller)
        << U8(c.Arguments);
    EXPECT_EQ(!Calls({"SHGetSpecialFolderLocation"}).empty(), c.bShortcutStore) << U8(c.Arguments);
    EXPECT_EQ(ReadAnyQueue(), c.bReadsQueue) << U8(c.Arguments);
  }
}

TEST_F(Program, TheArgumentsGiveTheFinishModeRelaunchArgumentsAndQueue) {
  struct TCase {
    std::u16string Arguments;
    int FinishMode;
    std::u16string RelaunchArguments, QueueFilePath, MainProgramPath, MainProgramDir;
  } cases[] = {
      {u"C:\\App\\main.exe 0", fmRestart, u"", TempQueue, u"C:\\App\\main.exe", u"C:\\App\\"},
      // Three arguments: the third names the queue file, which does not exist,
      // so the run ends before the finish mode is derived.
      {u"C:\\App\\main.exe +/silent 2", fmRestart, u"", u"2", u"", u""},
      {u"C:\\App\\main.exe +/silent x 2", fmNoRestart, u"/silent x 2", TempQueue,
       u"C:\\App\\main.exe", u"C:\\App\\"},
      {u"C:\\App\\main.exe 1 D:\\Work\\list.txt", fmExternSetup, u"", u"D:\\Work\\list.txt",
       u"C:\\App\\main.exe", u"C:\\App\\"},
      {u"C:\\App\\main.exe", fmRestart, u"", TempQueue, u"C:\\App\\main.exe", u"C:\\App\\"},
      {u"C:\\A+B\\main.exe 0", fmRestart, u"B\\main.exe 0", TempQueue, u"C:\\A+B\\main.exe",
       u"C:\\A+B\\"},
      {u"C:\\App\\main.exe 10", fmRestart, u"", TempQueue, u"C:\\App\\main.exe", u"C:\\App\\"},
      {u"C:\\App\\main.exe x", fmRestart, u"", TempQueue, u"C:\\App\\main.exe", u"C:\\App\\"},
      {u"C:\\App\\main.exe 0 a b 2", fmNoRestart, u"", TempQueue, u"C:\\App\\main.exe",
       u"C:\\App\\"},
      {u"C:\\App\\main.exe + x 1", fmExternSetup, u" x 1", TempQueue, u"C:\\App\\main.exe",
       u"C:\\App\\"},
      {u"C:\\App\\main.exe x 0 +", fmRestart, u"", TempQueue, u"C:\\App\\main.exe", u"C:\\App\\"},
      {u"\"C:\\My App\\main.exe\" 0", fmRestart, u"", TempQueue, u"C:\\My App\\main.exe",
       u"C:\\My App\\"},
      {u"main.exe 0", fmRestart, u"", TempQueue, u"main.exe", u""},
      {u"specifykiller 2", fmNoRestart, u"", TempQueue, u"specifykiller", u""},
  };
  for (const TCase& c : cases) {
    ResetRunState();
    Os.AddFile(TempQueue, "C:\\none\\x.dll\r\n");
    Os.AddFile(u"D:\\Work\\list.txt", "C:\\none\\x.dll\r\n");
    Os.CommandLine = Self + c.Arguments;
    SelectAndRunMode();
    const TRunState& s = RunState();
    EXPECT_EQ(s.FinishMode, c.FinishMode) << U8(c.Arguments);
    EXPECT_EQ(s.RelaunchArguments, c.RelaunchArguments) << U8(c.Arguments);
    EXPECT_EQ(s.QueueFilePath, c.QueueFilePath) << U8(c.Arguments);
    EXPECT_EQ(s.MainProgramPath, c.MainProgramPath) << U8(c.Arguments);
    EXPECT_EQ(s.MainProgramDir, c.MainProgramDir) << U8(c.Arguments);
  }
}

TEST_F(Program, EmptyOrMissingQueueEndsBeforeAnythingElse) {
  // The main program, its running process and a staged file give every later step something to act
  // on, so an empty log means that the steps were not reached.
  Os.AddFile(u"C:\\App\\main.exe", "MZ");
  Os.StartProcess(u"C:\\App\\main.exe");
  Os.AddFile(u"C:\\App\\core.dll.uTMP", "new");
  for (const char* queue : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    Os.Calls.clear();
    if (queue) Os.AddFile(TempQueue, queue);
    EXPECT_EQ(Run(u"C:\\App\\main.exe 0"), 0);
    EXPECT_TRUE(Calls({"FindFirstFileW", "Sleep", "WinExec", "MoveFileExW", "MoveFileW"}).empty());
  }
  // The staged file is still there, so neither a replacement nor a sweep took it.
  EXPECT_TRUE(Os.Exists(u"C:\\App\\core.dll.uTMP"));
}

TEST_F(Program, UpdateRunStepsInOrder) {
  const std::u16string State = u"C:\\Users\\test\\AppData\\Local\\VelmorUpdater\\";
  const std::u16string Record =
      State + velmor::queue::RunRecordName(std::u16string_view(TempQueue));
  const std::u16string FreshRecord = State + u"~0b30557a9fc4e90e33587da2c7ec1136.new";
  Os.AddFile(TempQueue, "C:\\App\\core.dll\r\n");
  Os.AddFile(u"C:\\App\\main.exe", "MZ");
  Os.AddFile(u"C:\\App\\core.dll.uTMP", "new");
  EXPECT_EQ(Run(u"C:\\App\\main.exe 0"), 0);
  EXPECT_EQ(
      Calls({"CreateFileW", "FindFirstFileW", "FindClose", "GetThreadPriority", "SetThreadPriority",
             "Sleep", "PeekMessageW", "MoveFileExW", "WinExec"}),
      (std::vector<std::string>{
          "CreateFileW(" + U8(TempQueue) +
              ", GENERIC_READ, FILE_SHARE_READ|FILE_SHARE_WRITE, OPEN_EXISTING)",
          // A cut-off run's record of the queue, if there is one.
          "CreateFileW(" + U8(Record) +
              ", GENERIC_READ, FILE_SHARE_READ|FILE_SHARE_WRITE|FILE_SHARE_DELETE, OPEN_EXISTING)",
          // Before the run makes anything, its header: a cut from here on
          // (in the wait, say) leaves a run that any start finishes.
          "CreateFileW(" + U8(FreshRecord) +
              ", GENERIC_WRITE, FILE_SHARE_READ|FILE_SHARE_DELETE, CREATE_NEW)",
          "MoveFileExW(" + U8(FreshRecord) + ", " + U8(Record) + ", MOVEFILE_REPLACE_EXISTING)",
          "FindFirstFileW(C:\\App\\main.exe)", "FindClose",
          "GetThreadPriority", "SetThreadPriority(-2)", "Sleep(1)",
          "PeekMessageW(0, 0, 0, PM_REMOVE)",
          "CreateFileW(C:\\App\\main.exe, GENERIC_WRITE, FILE_SHARE_WRITE, OPEN_EXISTING)",
          "SetThreadPriority(0)",
          "MoveFileExW(C:\\App\\core.dll.uTMP, C:\\App\\core.dll, MOVEFILE_REPLACE_EXISTING)",
          "FindFirstFileW(C:\\App\\*.uTMP)", "WinExec(\"C:\\App\\main.exe\" , SW_SHOWNORMAL)",
          // The run's end: what a cut write left, then the record, go.
          "FindFirstFileW(" + U8(State) + "~*.new)"}));
  EXPECT_EQ(Os.Content(u"C:\\App\\core.dll"), "new");
  EXPECT_FALSE(Os.Exists(Record));
}

TEST_F(Program, NoRestartNeverWaitsForTheRunningMainProgram) {
  Os.AddFile(TempQueue, "C:\\App\\core.dll\r\n");
  Os.AddFile(u"C:\\App\\main.exe", "MZ");
  // A run that waited would log Sleep while this process holds its image, so the empty list below
  // proves that the wait was skipped.
  Os.StartProcess(u"C:\\App\\main.exe");
  EXPECT_EQ(Run(u"C:\\App\\main.exe 2"), 0);
  EXPECT_TRUE(Calls({"Sleep", "WinExec"}).empty());
  // The run did look for the main program, so it got past the queue and was not cut short.
  EXPECT_EQ(Calls({"FindFirstFileW"}).front(), "FindFirstFileW(C:\\App\\main.exe)");
}

TEST_F(Program, AnEscapedErrorIsReportedAndEndsTheRunWithExitCodeOne) {
  Os.AddFile(TempQueue, "C:\\App\\setup.exe|2|nodelete\r\nC:\\App\\core.dll\r\n");
  Os.AddFile(u"C:\\App\\core.dll.uTMP", "new");
  Os.AddFile(u"C:\\App\\left.txt.uTMP", "new");
  // Throws from inside the launch of the first queue line, so the error has to travel through the
  // queue loop up to RunProgram. Line one needs no staged file, because nodelete launches even
  // after a failed move.
  Os.OnWinExec = [](const std::string& line, uint32_t) -> uint32_t {
    if (line.find("setup.exe") != std::string::npos)
      throw TRunError(TErrorKind::ekMissingField, u"The queue line lacks Extra1.");
    // WinExec reports success with a value above 31.
    return 33;
  };
  EXPECT_EQ(Run(u"C:\\App\\main.exe 0"), 1);
  ASSERT_EQ(Os.MessageBoxes.size(), 1u);
  EXPECT_EQ(Os.MessageBoxes[0].Caption, u"Application Error");
  EXPECT_EQ(Os.MessageBoxes[0].Text, u"EMissingField: The queue line lacks Extra1.");
  EXPECT_EQ(Os.MessageBoxes[0].Type, 0x10u);          // the error icon, one OK button
  EXPECT_TRUE(Os.Exists(u"C:\\App\\core.dll.uTMP"));  // later lines not carried out
  EXPECT_TRUE(Os.Exists(u"C:\\App\\left.txt.uTMP"));  // no sweep
  EXPECT_EQ(Os.WinExecLines.size(), 1u);              // no relaunch
}

TEST_F(Program, DllLoadingIsRestrictedFirstThenComIsInitialisedAndBalancedOnTheWayOut) {
  EXPECT_EQ(Run(u""), 0);
  ASSERT_GE(Calls().size(), 2u);
  // The restriction covers only DLLs loaded after the call, so it has to come before
  // OleInitialize, which may load some.
  EXPECT_EQ(Calls()[0], "SetDefaultDllDirectories(0x800)");
  EXPECT_EQ(Calls()[1], "OleInitialize");
  EXPECT_EQ(Os.OleInitializeCount, 0);  // balanced on the way out
}

// Another run of the same directory (spelled in another case) holds its
// lock: this run reads its queue only once that one has ended, released or
// cut off, answering messages meanwhile, and releases the lock when it ends.
TEST_F(Program, AnUpdateRunWaitsForTheOtherRunOfItsDirectory) {
  struct TCase {
    const char* Name;
    bool bAbandoned;  // the other run was cut off, not ended
  } cases[] = {{"released", false}, {"abandoned", true}};
  const std::u16string lock = DirectoryLockName(u"c:\\APP\\");
  for (const TCase& c : cases) {
    ResetRunState();
    Os.AddFile(u"C:\\Work\\queue.txt", "C:\\App\\a.dll\r\n");
    Os.AddFile(u"C:\\App\\a.dll.uTMP", "new");
    Os.NamedObjectsElsewhere = {lock};
    Os.MutexesOwnedElsewhere = {lock};
    Forget();
    int waits = 0;
    bool bReadEarly = false;
    Os.OnMutexWait = [&](const std::u16string& name) {
      if (name != lock) return;
      bReadEarly = bReadEarly || ReadAnyQueue() || !Os.Exists(u"C:\\App\\a.dll.uTMP");
      // Two broadcasts (WM_SETTINGCHANGE) come while the other run goes on.
      if (++waits < 3) return Os.PendingMessages.push_back(TMsg{0, 0x1A});
      Os.NamedObjectsElsewhere.clear();
      Os.MutexesOwnedElsewhere.clear();
      if (c.bAbandoned) Os.MutexesAbandoned = {lock};
    };
    EXPECT_EQ(Run(u"C:\\App\\main.exe 2 C:\\Work\\queue.txt"), 0) << c.Name;
    EXPECT_EQ(waits, 3) << c.Name;
    EXPECT_FALSE(bReadEarly) << c.Name;
    EXPECT_EQ(Os.DispatchedMessages.size(), 2u) << c.Name;
    EXPECT_EQ(Os.Content(u"C:\\App\\a.dll"), "new") << c.Name;
    EXPECT_TRUE(Os.MutexesOwned.empty()) << c.Name;
    EXPECT_EQ(Os.OpenHandles(), 0u) << c.Name;
    Os.DispatchedMessages.clear();
  }
}

// Runs at different levels on one directory wait for each other too. The
// lock grants every signed-in user what a wait needs, so that a run not
// elevated opens an elevated run's lock and waits for it; a lock made with
// an elevated process's default DACL (an earlier updater) cannot be opened
// at all, and counts as held until it is gone.
TEST_F(Program, RunsAtEitherLevelWaitForEachOthersLock) {
  struct TCase {
    const char* Name;
    bool bElevated;        // this run
    const char16_t* Dacl;  // the other run's lock's
    bool bPolls;           // it cannot be opened: looked at again
  } cases[] = {
      {"an elevated run's lock, this run not elevated", false, DirectoryLockSecurity, false},
      {"a lock not elevated, this run elevated", true, DirectoryLockSecurity, false},
      {"an elevated process's default DACL, this run not elevated", false,
       fake::TFakePlatform::ElevatedDefaultDacl, true},
  };
  const std::u16string lock = DirectoryLockName(u"C:\\App\\");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetRunState();
    Os.bElevated = c.bElevated;
    Os.AddFile(u"C:\\Work\\queue.txt", "C:\\App\\a.dll\r\n");
    Os.AddFile(u"C:\\App\\a.dll.uTMP", "new");
    Os.NamedObjectsElsewhere = {lock};
    Os.MutexesOwnedElsewhere = {lock};
    Os.MutexSecurityElsewhere = {{lock, c.Dacl}};
    bool bReadEarly = false;
    int looks = 0;
    // Each look while the other run holds its lock; the third ends it.
    const auto otherRunGoesOn = [&] {
      if (Os.MutexesOwnedElsewhere.empty()) return;
      bReadEarly = bReadEarly || ReadAnyQueue() || !Os.Exists(u"C:\\App\\a.dll.uTMP");
      if (++looks < 3) return;
      Os.NamedObjectsElsewhere.clear();
      Os.MutexesOwnedElsewhere.clear();
      Os.MutexSecurityElsewhere.clear();
    };
    Os.OnMutexWait = [&](const std::u16string& name) {
      if (name != lock) return;
      otherRunGoesOn();
      // A message ends the wait while the other run goes on.
      if (!Os.MutexesOwnedElsewhere.empty()) Os.PendingMessages.push_back(TMsg{0, 0x1A});
    };
    Os.OnSleep = [&](uint32_t) { otherRunGoesOn(); };
    Forget();
    EXPECT_EQ(Run(u"C:\\App\\main.exe 2 C:\\Work\\queue.txt"), 0);
    EXPECT_EQ(looks, 3);
    EXPECT_FALSE(bReadEarly);
    const std::vector<std::string> sleeps = Calls({"Sleep"});
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), "Sleep(250)"), c.bPolls ? 3 : 0);
    EXPECT_EQ(Os.Content(u"C:\\App\\a.dll"), "new");
    EXPECT_TRUE(Os.MutexesOwned.empty());
    EXPECT_EQ(Os.OpenHandles(), 0u);
  }
}

}  // namespace
}  // namespace velmor
