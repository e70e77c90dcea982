#include "services/waits/file_release.h"

#include "app/main_program.h"
#include "tests/native/test_support.h"

namespace velmor {
namespace {

class Waits : public TFakeTest {};

// Sharing only writes, the probe is refused while a reader is open or the image runs;
// OPEN_EXISTING makes no file that is missing.
const std::string Probe =
    "CreateFileW(C:\\App\\setup.exe, GENERIC_WRITE, FILE_SHARE_WRITE, OPEN_EXISTING)";

TEST_F(Waits, AFreeFileIsProbedAfterOneSleepAndOnePump) {
  Os.AddFile(u"C:\\App\\setup.exe", "MZ");
  // Neither the normal 0 nor the lowered -2, so the last check proves that the wait puts back the
  // value it read.
  Os.ThreadPriority = 1;
  WaitForFileRelease(u"C:\\App\\setup.exe");
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"GetThreadPriority", "SetThreadPriority(-2)", "Sleep(1)",
                                      "PeekMessageW(0, 0, 0, PM_REMOVE)", Probe,
                                      "SetThreadPriority(1)", "CloseHandle(C:\\APP\\SETUP.EXE)"}));
  EXPECT_EQ(Os.ThreadPriority, 1);
  EXPECT_EQ(Os.Content(u"C:\\App\\setup.exe"), "MZ");  // the probe never truncates
}

TEST_F(Waits, ARunningProgramsImageKeepsTheWaitGoingUntilItEnds) {
  Os.AddFile(u"C:\\App\\setup.exe", "MZ");
  uint32_t installer = Os.StartProcess(u"C:\\App\\setup.exe");
  int sleeps = 0;
  Os.OnSleep = [&](uint32_t) {
    // The process ends within the fifth sleep, and the probe comes after the sleep, so the fifth
    // probe is the first to succeed: five sleeps, five opens.
    if (++sleeps == 5) std::erase_if(Os.Processes, [&](auto& p) { return p.Id == installer; });
  };
  WaitForFileRelease(u"C:\\App\\setup.exe");
  EXPECT_EQ(sleeps, 5);
  EXPECT_EQ(Calls({"CreateFileW"}).size(), 5u);
}

// A program whose creator was cut off inside CreateProcess stays suspended,
// holding its image, for ever: the wait ends it once two looks a second
// apart find it suspended, and goes on. One being created (suspended at one
// look, running at the next), one that runs, one whose thread this process
// may not open, and one of the same name whose image is another file or
// cannot be read is waited for (a suspended program of another
// application's, while the file's holder ends by itself); its suspend count
// is as it was.
TEST_F(Waits, AProgramLeftSuspendedAtItsStartIsEndedAndOneThatRunsIsWaitedFor) {
  struct TCase {
    const char* Name;
    uint32_t SuspendCount;
    bool bTerminable;
    int ResumedAtSleep;  // 0: never
    bool bEnded;         // by the wait, at its second look
    std::u16string Image = u"C:\\App\\setup.exe";
  } cases[] = {
      {"left suspended", 1, true, 0, true},
      {"suspended twice", 2, true, 0, true},
      {"by a short name", 1, true, 0, true, u"C:\\APP\\SETUP~1.EXE"},
      {"being created", 1, true, 10, false},
      {"running", 0, true, 0, false},
      {"not ours to open", 1, false, 0, false},
      {"another file of that name", 1, true, 0, false, u"D:\\Other\\setup.exe"},
      {"image not readable", 1, true, 0, false, u""},
  };
  constexpr int TheOtherEnds = 5000;  // sleeps: the holder ends by itself
  Os.ShortNames[u"C:\\APP\\SETUP~1.EXE"] = u"C:\\App\\setup.exe";
  for (const TCase& c : cases) {
    Os.Processes.clear();
    Os.AddFile(u"C:\\App\\setup.exe", "MZ");
    const uint32_t installer = Os.StartProcess(u"C:\\App\\setup.exe", c.bTerminable);
    Os.Processes.back().SuspendCount = c.SuspendCount;
    Os.Processes.back().ImagePath = c.Image;
    const uint32_t start = Os.TickCount;
    int sleeps = 0;
    Os.OnSleep = [&](uint32_t) {
      ++sleeps;
      for (fake::TFakeProcess& p : Os.Processes)
        if (sleeps == c.ResumedAtSleep) p.SuspendCount = 0;
      if (sleeps == TheOtherEnds)
        std::erase_if(Os.Processes, [&](auto& p) { return p.Id == installer; });
    };
    WaitForFileRelease(u"C:\\App\\setup.exe");
    if (c.bEnded) {
      EXPECT_LT(sleeps, TheOtherEnds) << c.Name;
      EXPECT_GE(Os.TickCount - start, 1000u) << c.Name;  // not at the first look
      EXPECT_FALSE(Os.IsRunning(installer)) << c.Name;
    } else {
      EXPECT_EQ(sleeps, TheOtherEnds) << c.Name;
    }
    for (const fake::TFakeProcess& p : Os.Processes)
      EXPECT_EQ(p.SuspendCount, c.ResumedAtSleep ? 0u : c.SuspendCount) << c.Name;
    EXPECT_EQ(Os.OpenHandles(), 0u) << c.Name;
  }
}

TEST_F(Waits, AReaderWithoutWriteSharingKeepsTheWaitGoing) {
  Os.AddFile(u"C:\\App\\setup.exe", "MZ");
  THandleValue reader = Os.HoldOpen(u"C:\\App\\setup.exe", GenericRead, FileShareRead);
  int sleeps = 0;
  Os.OnSleep = [&](uint32_t) {
    if (++sleeps == 3) Os.CloseHeld(reader);
  };
  WaitForFileRelease(u"C:\\App\\setup.exe");
  EXPECT_EQ(sleeps, 3);
}

// Windows refuses a running read-only image with access denied, not with
// a sharing violation; a process of the same image name elsewhere counts too.
TEST_F(Waits, AccessDeniedKeepsTheWaitGoingWhileAProcessOfTheImageNameRuns) {
  for (const std::u16string image : {u"C:\\App\\setup.exe", u"D:\\Other\\SETUP.EXE"}) {
    Os.Processes.clear();
    Os.AddFile(u"C:\\App\\setup.exe", "MZ", FileAttributeReadonly);
    const uint32_t installer = Os.StartProcess(image);
    Forget();
    const uint32_t start = Os.TickCount;
    uint32_t endedAt = 0;
    Os.OnSleep = [&](uint32_t) {
      if (Os.TickCount - start >= 1000 && endedAt == 0) {
        std::erase_if(Os.Processes, [&](auto& p) { return p.Id == installer; });
        endedAt = Os.TickCount;
      }
    };
    WaitForFileRelease(u"C:\\App\\setup.exe");
    ASSERT_NE(endedAt, 0u) << U8(image);
    const uint32_t waited = Os.TickCount - start;
    EXPECT_GE(waited, 1000u) << U8(image);
    EXPECT_LE(waited, 1000u + 100u + 10u) << U8(image);  // seen gone at the next look
    const std::size_t looks = static_cast<std::size_t>(std::count(
        Os.Calls.begin(), Os.Calls.end(), "CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)"));
    EXPECT_LE(looks, waited / 100 + 1) << U8(image);
    EXPECT_GE(looks, 10u) << U8(image);
    EXPECT_EQ(Os.OpenHandles(), 0u);
  }
}

TEST_F(Waits, FailuresThatWaitingCannotClearEndTheWait) {
  Os.AddFile(u"C:\\App\\readonly.exe", "MZ", FileAttributeReadonly);
  Os.AddDirectory(u"C:\\App\\folder.exe");
  for (const std::u16string path : {u"C:\\App\\missing.exe", u"C:\\Gone\\missing.exe", u"",
                                    u"C:\\App\\readonly.exe", u"C:\\App\\folder.exe"}) {
    Os.Calls.clear();
    Os.ThreadPriority = 2;
    WaitForFileRelease(path);
    // One sleep means that the first probe settled it, since the sleep comes before the probe.
    EXPECT_EQ(Calls({"Sleep"}).size(), 1u) << U8(path);
    EXPECT_EQ(Os.ThreadPriority, 2) << U8(path);
  }
}

TEST_F(Waits, EveryPendingMessageIsDispatchedQuitIncluded) {
  Os.AddFile(u"C:\\App\\setup.exe", "MZ");
  // Three messages need four peeks, the last one finding nothing; WM_QUIT in the middle must not
  // stop the pump.
  Os.PendingMessages = {TMsg{0, 0x0400}, TMsg{0, 0x0012 /* WM_QUIT */}, TMsg{0, 0x0401}};
  WaitForFileRelease(u"C:\\App\\setup.exe");
  EXPECT_EQ(
      Calls({"PeekMessageW", "TranslateMessage", "DispatchMessageW"}),
      (std::vector<std::string>{"PeekMessageW(0, 0, 0, PM_REMOVE)", "TranslateMessage(1024)",
                                "DispatchMessageW(1024)", "PeekMessageW(0, 0, 0, PM_REMOVE)",
                                "TranslateMessage(18)", "DispatchMessageW(18)",
                                "PeekMessageW(0, 0, 0, PM_REMOVE)", "TranslateMessage(1025)",
                                "DispatchMessageW(1025)", "PeekMessageW(0, 0, 0, PM_REMOVE)"}));
}

TEST_F(Waits, MainProgramWaitWatchesMainProgramPath) {
  RunState().MainProgramPath = u"C:\\App\\setup.exe";
  Os.AddFile(u"C:\\App\\setup.exe", "MZ");
  WaitForMainProgramRelease();
  EXPECT_EQ(Calls({"CreateFileW"}), (std::vector<std::string>{Probe}));
}

TEST_F(Waits, RelaunchQuotesThePathAndAppendsTheArguments) {
  struct TCase {
    std::u16string Path, Arguments;
    std::string CommandLine;
  } cases[] = {
      {u"C:\\App\\main.exe", u"", "\"C:\\App\\main.exe\" "},
      {u"C:\\My App\\main.exe", u"/silent 2", "\"C:\\My App\\main.exe\" /silent 2"},
      {u"C:\\App\\\u00E9t\u00E9.exe", u"-x",
       "\"C:\\App\\\xE9t\xE9.exe\" -x"},                     // in the ANSI code page
      {u"C:\\App\\\u4F60.exe", u"", "\"C:\\App\\?.exe\" "},  // not in it
  };
  for (const TCase& c : cases) {
    Os.WinExecLines.clear();
    Os.Calls.clear();
    RunState().MainProgramPath = c.Path;
    RunState().RelaunchArguments = c.Arguments;
    RelaunchMainProgram();
    EXPECT_EQ(Os.WinExecLines, std::vector<std::string>{c.CommandLine});
    EXPECT_EQ(Calls({"WinExec"}),
              std::vector<std::string>{"WinExec(" + c.CommandLine + ", SW_SHOWNORMAL)"});
  }
}

}  // namespace
}  // namespace velmor
