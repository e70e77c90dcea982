#include "app/queue/staged_replacement.h"

#include "tests/native/test_support.h"

namespace velmor {
namespace {

class StagedReplacement : public TFakeTest {
 protected:
  // The sweep steps aside only once its record can name the aside.
  StagedReplacement() { KeepRunRecord(Os); }

  // The steps that matter here, with a kill shown as the snapshot it takes;
  // the record's own writes left out.
  std::vector<std::string> Steps() const {
    std::vector<std::string> steps;
    for (const std::string& call :
         Calls({"CreateToolhelp32Snapshot", "Sleep", "MoveFileExW", "MoveFileW",
                "SetFileAttributesW", "DeleteFileW", "RemoveDirectoryW"}))
      if (call.find("VelmorUpdater") == std::string::npos) steps.push_back(call);
    return steps;
  }
};

const std::string Snapshot = "CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)";
const std::string MoveCore =
    "MoveFileExW(C:\\App\\core.exe.uTMP, C:\\App\\core.exe, MOVEFILE_REPLACE_EXISTING)";
// 0x20 is the archive attribute. A moved file brings its own attributes along, so they are set
// after the move.
const std::string ArchiveCore = "SetFileAttributesW(C:\\App\\core.exe, 0x20)";

// Each variant runs twice, first against a read-only destination and then against a writable one.
// The second run succeeds without new staging, so the refusal left the staged file in place. With
// nothing running, both killing variants take one snapshot and wait 100 ms before the move.
TEST_F(StagedReplacement, VariantsPerformTheirStepsInOrder) {
  struct TCase {
    const char* Name;
    bool (*Variant)(const std::u16string&);
    std::vector<std::string> Steps;
  } cases[] = {
      {"plain", ReplacePlain, {MoveCore, ArchiveCore}},
      {"kill-first", ReplaceAfterKill, {Snapshot, "Sleep(100)", MoveCore, ArchiveCore}},
      {"kill-until-gone, nothing running",
       ReplaceAfterKillUntilGone,
       {Snapshot, "Sleep(100)", MoveCore, ArchiveCore}},
  };
  for (const TCase& c : cases) {
    // Planted anew in each pass, since the move of the pass before used up the staged file.
    Os.AddFile(u"C:\\App\\core.exe", "old", FileAttributeReadonly);
    Os.AddFile(u"C:\\App\\core.exe.uTMP", "new", FileAttributeReadonly | FileAttributeHidden);
    Forget();
    EXPECT_FALSE(c.Variant(u"C:\\App\\core.exe")) << c.Name;  // a read-only destination refuses
    Os.SetFileAttributesW(u"C:\\App\\core.exe", FileAttributeArchive);
    // Starts the log afresh, or the refused move above would be among the steps.
    Forget();
    EXPECT_TRUE(c.Variant(u"C:\\App\\core.exe")) << c.Name;
    EXPECT_EQ(Steps(), c.Steps) << c.Name;
    EXPECT_EQ(Os.Content(u"C:\\App\\core.exe"), "new");
    EXPECT_EQ(Os.Attributes(u"C:\\App\\core.exe"),
              FileAttributeArchive);  // staged attributes replaced
  }
}

// Two processes bear the name core.exe. The log shows three snapshots where an idle system needs
// one, and a single wait, which comes after the last of them and before the move.
TEST_F(StagedReplacement, KillUntilGoneKillsAgainUntilTheCountIsZero) {
  Os.AddFile(u"C:\\App\\core.exe.uTMP", "new");
  Os.StartProcess(u"C:\\App\\core.exe");
  Os.StartProcess(u"C:\\Else\\core.exe");
  EXPECT_TRUE(ReplaceAfterKillUntilGone(u"C:\\App\\core.exe"));
  EXPECT_EQ(Steps(), (std::vector<std::string>{Snapshot, Snapshot, Snapshot, "Sleep(100)", MoveCore,
                                               ArchiveCore}));
}

// The time is read from the fake clock, so the test does not really wait. The limit has to lie
// from 5000 up to, but not including, 6000 ms; without one this process would keep the loop going
// for good.
TEST_F(StagedReplacement, KillUntilGoneGivesUpOnAProcessThatNeverGoes) {
  Os.StartProcess(u"C:\\App\\core.exe", /*bTerminable=*/false);
  const uint32_t start = Os.TickCount;
  KillUntilGone(u"core.exe");
  EXPECT_GE(Os.TickCount - start, 5000u);
  EXPECT_LT(Os.TickCount - start, 6000u);
}

TEST_F(StagedReplacement, MainProgramVariantMovesTheTargetsStagedFileOntoTheMainProgram) {
  Os.AddFile(u"C:\\App\\main.exe", "old");
  Os.AddFile(u"C:\\App\\next.exe", "untouched");
  Os.AddFile(u"C:\\App\\next.exe.uTMP", "new");
  Os.AddFile(u"C:\\App\\main.exe.uTMP", "ignored");
  uint32_t next = Os.StartProcess(u"C:\\Other\\next.exe");
  uint32_t main = Os.StartProcess(u"C:\\Other\\main.exe");
  EXPECT_TRUE(ReplaceMainProgram(u"C:\\App\\next.exe", u"C:\\App\\main.exe"));
  EXPECT_EQ(Os.Content(u"C:\\App\\main.exe"), "new");
  EXPECT_EQ(Os.Content(u"C:\\App\\next.exe"), "untouched");
  EXPECT_TRUE(Os.Exists(u"C:\\App\\main.exe.uTMP"));
  EXPECT_FALSE(Os.IsRunning(next));
  EXPECT_TRUE(Os.IsRunning(main));
  EXPECT_EQ(Calls({"SetFileAttributesW"}),
            std::vector<std::string>{"SetFileAttributesW(C:\\App\\main.exe, 0x20)"});
}

// Two causes of failure, a missing staged file and a destination in use. In both the function
// stops after the move, so the old file's attributes are not touched.
TEST_F(StagedReplacement, AFailedMoveChangesNothing) {
  Os.AddFile(u"C:\\App\\core.exe", "old");
  EXPECT_FALSE(ReplacePlain(u"C:\\App\\core.exe"));  // no staged file
  Os.AddFile(u"C:\\App\\core.exe.uTMP", "new");
  Os.StartProcess(u"C:\\App\\core.exe");  // the destination is a running image
  EXPECT_FALSE(ReplacePlain(u"C:\\App\\core.exe"));
  EXPECT_EQ(Os.Content(u"C:\\App\\core.exe"), "old");
  EXPECT_TRUE(Os.Exists(u"C:\\App\\core.exe.uTMP"));
  EXPECT_TRUE(Calls({"SetFileAttributesW"}).empty());
}

// 0x22 is hidden plus archive. Neither the old file nor the staged one has that combination, so it
// can only come from the argument.
TEST_F(StagedReplacement, ForcedFormReplacesAReadOnlyDestination) {
  Os.AddFile(u"C:\\App\\a.txt", "old", FileAttributeReadonly | FileAttributeSystem);
  Os.AddFile(u"C:\\App\\a.txt.uTMP", "new", FileAttributeHidden);
  ForceMoveStagedFile(u"C:\\App\\a.txt.uTMP", u"C:\\App\\a.txt", 0x22);
  EXPECT_EQ(Os.Content(u"C:\\App\\a.txt"), "new");
  EXPECT_EQ(Os.Attributes(u"C:\\App\\a.txt"), 0x22u);
  EXPECT_EQ(Os.List(u"C:\\App"), std::vector<std::u16string>{u"a.txt"});  // nothing left aside
}

TEST_F(StagedReplacement, ForcedFormKeepsTheOldDestinationWhenTheStagedEntryCannotMove) {
  struct TCase {
    const char* Name;
    uint32_t HeldShare;  // how another program holds the staged file open
    bool bRunningDestination;
    bool bNoAside;  // a file of the aside's name keeps the old one from stepping aside
  } cases[] = {
      {"staged file held without delete sharing", FileShareRead, false, false},
      {"destination is a running image", FileShareRead | FileShareDelete, true, false},
      {"no step-aside, staged file held", FileShareRead, false, true},
  };
  for (const TCase& c : cases) {
    if (c.bNoAside) Os.AddFile(u"C:\\App\\a.exe.uOLD4242", "stale");
    Os.AddFile(u"C:\\App\\a.exe", "old", FileAttributeReadonly);
    Os.AddFile(u"C:\\App\\a.exe.uTMP", "new");
    THandleValue held = Os.HoldOpen(u"C:\\App\\a.exe.uTMP", GenericRead, c.HeldShare);
    if (c.bRunningDestination) Os.StartProcess(u"C:\\App\\a.exe");
    ForceMoveStagedFile(u"C:\\App\\a.exe.uTMP", u"C:\\App\\a.exe", FileAttributeArchive);
    EXPECT_EQ(Os.Content(u"C:\\App\\a.exe"), "old") << c.Name;
    EXPECT_EQ(Os.Attributes(u"C:\\App\\a.exe"), FileAttributeArchive) << c.Name;
    EXPECT_EQ(Os.Content(u"C:\\App\\a.exe.uTMP"), "new") << c.Name;
    std::vector<std::u16string> left{u"a.exe", u"a.exe.uTMP"};
    if (c.bNoAside) left.insert(left.begin() + 1, u"a.exe.uOLD4242");
    EXPECT_EQ(Os.List(u"C:\\App"), left) << c.Name;
    Os.CloseHeld(held);
    Os.DeleteFileW(u"C:\\App\\a.exe.uOLD4242");
    Os.Processes.clear();
  }
}

TEST_F(StagedReplacement, ForcedFormFallsBackToThePlainFormWhenTheOldFileCannotStepAside) {
  struct TCase {
    const char* Name;
    bool bStale;  // a file of the aside's own name (this process id, left by an earlier run)
    bool bRecord;
  } cases[] = {
      {"a stale file of the aside's name", true, true},
      // An aside no record names could be left for good.
      {"no record to name the aside", false, false},
  };
  for (const TCase& c : cases) {
    RunState().Recovery.bRecording = c.bRecord;
    Os.AddFile(u"C:\\App\\a.dll", "old", FileAttributeReadonly);
    if (c.bStale) Os.AddFile(u"C:\\App\\a.dll.uOLD4242", "stale");
    Os.AddFile(u"C:\\App\\a.dll.uTMP", "new");
    Forget();
    ForceMoveStagedFile(u"C:\\App\\a.dll.uTMP", u"C:\\App\\a.dll", FileAttributeArchive);
    EXPECT_EQ(Os.Content(u"C:\\App\\a.dll"), "new") << c.Name;
    EXPECT_EQ(Os.Attributes(u"C:\\App\\a.dll"), FileAttributeArchive) << c.Name;
    EXPECT_FALSE(Os.Exists(u"C:\\App\\a.dll.uTMP")) << c.Name;
    // Not this run's to remove.
    EXPECT_EQ(Os.Exists(u"C:\\App\\a.dll.uOLD4242"), c.bStale) << c.Name;
    EXPECT_EQ(Steps(),
              (std::vector<std::string>{
                  "SetFileAttributesW(C:\\App\\a.dll, 0x80)",
                  "MoveFileExW(C:\\App\\a.dll.uTMP, C:\\App\\a.dll, MOVEFILE_REPLACE_EXISTING)",
                  "SetFileAttributesW(C:\\App\\a.dll, 0x20)"}))
        << c.Name;
    Os.DeleteFileW(u"C:\\App\\a.dll.uOLD4242");
  }
}

// A directory where a file should be is no old version of it: nothing moves,
// and the staged file stays for a later run.
TEST_F(StagedReplacement, ForcedFormLeavesADirectoryWhereTheFileShouldBe) {
  Os.AddDirectory(u"C:\\App\\res.bin");
  Os.AddFile(u"C:\\App\\res.bin.uTMP", "new");
  ForceMoveStagedFile(u"C:\\App\\res.bin.uTMP", u"C:\\App\\res.bin", FileAttributeArchive);
  EXPECT_TRUE(Os.IsDirectory(u"C:\\App\\res.bin"));
  EXPECT_EQ(Os.Content(u"C:\\App\\res.bin.uTMP"), "new");
  EXPECT_EQ(Os.List(u"C:\\App"), (std::vector<std::u16string>{u"res.bin", u"res.bin.uTMP"}));
  EXPECT_TRUE(Calls({"MoveFileW", "MoveFileExW"}).empty());
}

TEST_F(StagedReplacement, ForcedFormMovesAStaleAsideBackBeforeReplacingItsMissingDestination) {
  struct TCase {
    const char* Name;
    bool bStaged;
    const char16_t* Running;  // the image of process 17 now, if any
    std::string After;
    std::vector<std::u16string> Left;
  } cases[] = {
      {"cut off between the two moves", true, nullptr, "new", {u"b.dll", u"b.dll.uOLDx"}},
      // Nothing left to move: the old file at least stands again.
      {"no staged file", false, nullptr, "old", {u"b.dll", u"b.dll.uOLDx"}},
      // Process 17 ended long ago and its id went to another program.
      {"its id reused", true, u"C:\\Other\\tool.exe", "new", {u"b.dll", u"b.dll.uOLDx"}},
      // Another updater is half way through its own move: its aside is its own.
      {"another run's live aside",
       true,
       u"C:\\Other\\VelmorUpdater.exe",
       "new",
       {u"b.dll", u"b.dll.uOLD17", u"b.dll.uOLDx"}},
  };
  for (const TCase& c : cases) {
    // The old file as an earlier run (process 17) left it; a look-alike that
    // is no aside stays.
    Os.AddFile(u"C:\\App\\b.dll.uOLD17", "old", FileAttributeReadonly);
    Os.AddFile(u"C:\\App\\b.dll.uOLDx", "other");
    if (c.bStaged) Os.AddFile(u"C:\\App\\b.dll.uTMP", "new");
    if (c.Running) Os.AddProcess({17, ExtractFileName(c.Running), c.Running});
    ForceMoveStagedFile(u"C:\\App\\b.dll.uTMP", u"C:\\App\\b.dll", FileAttributeArchive);
    EXPECT_EQ(Os.Content(u"C:\\App\\b.dll"), c.After) << c.Name;
    EXPECT_EQ(Os.Attributes(u"C:\\App\\b.dll"), FileAttributeArchive) << c.Name;
    EXPECT_EQ(Os.List(u"C:\\App"), c.Left) << c.Name;
    Os.DeleteFileW(u"C:\\App\\b.dll");
    Os.SetFileAttributesW(u"C:\\App\\b.dll.uOLD17", FileAttributeNormal);
    Os.DeleteFileW(u"C:\\App\\b.dll.uOLD17");
    Os.Processes.clear();
  }
}

// The simplest case: with neither a destination nor an aside there is no old file to keep, and the
// staged file just takes the name.
TEST_F(StagedReplacement, ForcedFormWithoutDestinationMovesAndSetsTheAttributes) {
  Os.AddFile(u"C:\\App\\b.txt.uTMP", "new");
  ForceMoveStagedFile(u"C:\\App\\b.txt.uTMP", u"C:\\App\\b.txt", FileAttributeArchive);
  EXPECT_EQ(Os.Content(u"C:\\App\\b.txt"), "new");
  EXPECT_FALSE(Os.Exists(u"C:\\App\\b.txt.uTMP"));
}

}  // namespace
}  // namespace velmor
