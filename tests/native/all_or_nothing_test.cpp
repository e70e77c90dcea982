// An all-or-nothing run of a mixed queue, failed at each of its file steps
// in turn: the end state is the state before the run, file for file, byte
// for byte, attribute for attribute, with the staged files staged again and
// nothing else in any directory; the old program is relaunched.
#include "app/queue/undo_journal.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <utility>

#include "app/program.h"
#include "app/queue/staged_replacement.h"
#include "app/run_state.h"
#include "platform/text.h"
#include "tests/fake/fake_platform.h"
#include "tests/native/archive_zip_builder.h"
#include "tests/native/cut_off.h"
#include "tests/native/report_lines.h"
#include "tests/native/shortcut_fakes.h"

namespace velmor {
namespace {

using fake::TFakePlatform;

const std::u16string Main = u"C:\\App\\main.exe";
const std::u16string Report = u"C:\\Reports\\run.txt";
constexpr char Queue[] =
    "C:\\Reports\\run.txt|6|report\r\n"
    "*|6|allornothing\r\n"
    "C:\\App\\main.exe|0|mainexe|keeplink\r\n"
    "C:\\App\\core.dll\r\n"
    "C:\\App\\tool.exe|3|killexe\r\n"
    "C:\\App\\data.zip|2|zip\r\n"
    "C:\\App\\gone.txt|4|deletefile\r\n"
    "C:\\App\\viewer.exe|1|exerandom|Viewer.lnk\r\n"
    "C:\\App\\help.exe|1|Help.lnk\r\n";

std::string Archive(std::optional<uint32_t> damagedCrc = std::nullopt) {
  std::vector<test::TTestEntry> entries = {
      {"data/a.txt", "new a"}, {"data/new/b.txt", "new b"}, {"data/c.txt", "new c"}};
  entries[2].Crc = damagedCrc;
  return test::BuildZip(entries);
}

// The application before its update: old files with attributes of their
// own, staged files (hidden, as an installer may leave them), shortcuts on
// both desktops, files beside the current directory's data folder.
class TMachine {
 public:
  TMachine() {
    Os.AddDirectory(Os.UserDesktop);
    Os.AddDirectory(Os.CommonDesktop);
    Os.AddDirectory(u"C:\\Reports");
    Os.AddFile(Main, "old main");
    Os.AddFile(Main + u".uTMP", "new main", FileAttributeHidden);
    Os.AddFile(u"C:\\App\\core.dll", "old core", FileAttributeReadonly | FileAttributeArchive);
    Os.AddFile(u"C:\\App\\core.dll.uTMP", "new core");
    Os.AddFile(u"C:\\App\\tool.exe", "old tool", FileAttributeHidden);
    Os.AddFile(u"C:\\App\\tool.exe.uTMP", "new tool");
    Os.AddFile(u"C:\\App\\data.zip.uTMP", Archive());
    Os.AddFile(u"data\\a.txt", "old a", FileAttributeReadonly);
    Os.AddFile(u"C:\\App\\gone.txt", "gone", FileAttributeSystem);
    Os.AddFile(u"C:\\App\\viewer.exe", "old viewer");
    Os.AddFile(u"C:\\App\\viewer.exe.uTMP", "new viewer");
    Os.AddFile(u"C:\\App\\help.exe.uTMP", "new help");
    Os.AddFile(u"C:\\App\\left.dll", "old left");
    Os.AddFile(u"C:\\App\\left.dll.uTMP", "new left");  // for the sweep
    Os.AddShortcut(Os.UserDesktop + u"\\Main.lnk", RichShortcut(Main));
    Os.AddShortcut(Os.CommonDesktop + u"\\Main.lnk", RichShortcut(Main));
    Os.AddShortcut(Os.UserDesktop + u"\\Viewer.lnk", RichShortcut(u"C:\\App\\old-viewer.exe"));
    SetQueue(Queue);
    Os.CommandLine = u"VelmorUpdater.exe C:\\App\\main.exe 0";
  }

  void SetQueue(const std::string& queue) { Os.AddFile(Os.TempPath + u"VelmorQueue.txt", queue); }

  // Every entry under the places the run touches: what it holds (a
  // shortcut's target) and its attributes.
  std::map<std::u16string, std::string> State() const {
    std::map<std::u16string, std::string> state;
    const std::function<void(const std::u16string&)> walk = [&](const std::u16string& directory) {
      for (const std::u16string& name : Os.List(directory)) {
        const std::u16string path = directory + u"\\" + name;
        const auto link = Os.Shortcut(path);
        // The dated copy's name holds a random number: only its shape counts.
        const bool bDated = name.rfind(u"viewer24", 0) == 0;
        state[bDated ? u"C:\\App\\<dated copy>" : path] =
            (link ? "-> " + ToUtf8(link->Path) : Os.Content(path)) + " [" +
            std::to_string(Os.Attributes(path)) + "]";
        if (Os.IsDirectory(path)) walk(path);
      }
    };
    for (const std::u16string& root :
         {std::u16string(u"C:\\App"), std::u16string(u"data"), Os.UserDesktop, Os.CommonDesktop})
      walk(root);
    return state;
  }

  int Run() {
    ResetRunState();
    const int code = RunProgram();
    ResetRunState();
    return code;
  }

  std::string ReportResult() const { return ResultLine(Os.Content(Report)); }

  TFakePlatform Os;
};

THandleValue HoldWithoutDeleteSharing(TFakePlatform& os, const std::u16string& path) {
  return os.HoldOpen(path, GenericRead, FileShareRead | FileShareWrite);
}

// Whether the call moves the file at from, renaming or replacing.
bool MovesFrom(const std::string& call, const std::string& from) {
  return call.starts_with("MoveFileW(" + from) || call.starts_with("MoveFileExW(" + from);
}

TEST(AllOrNothing, AFailureAtAnyFileStepPutsEveryChangeBack) {
  struct TCase {
    const char* Name;
    std::function<void(TMachine&)> Fail;
    std::string Result;  // the report's last line begins so
    int ExitCode = 0;
  } cases[] = {
      {"the main program's staged file is held",
       [](TMachine& m) { HoldWithoutDeleteSharing(m.Os, Main + u".uTMP"); },
       "result: undone: line 3 failed (not moved C:\\App\\main.exe.uTMP onto C:\\App\\main.exe: "
       "error 32 (sharing violation))"},
      {"another program holds the DLL",
       [](TMachine& m) { HoldWithoutDeleteSharing(m.Os, u"C:\\App\\core.dll"); },
       "result: undone: line 4 failed (not moved C:\\App\\core.dll.uTMP onto C:\\App\\core.dll: "
       "error 32 (sharing violation))"},
      {"the killed program's staged file is held",
       [](TMachine& m) { HoldWithoutDeleteSharing(m.Os, u"C:\\App\\tool.exe.uTMP"); },
       "result: undone: line 5 failed (not moved"},
      {"a file an entry replaces is held",
       [](TMachine& m) { HoldWithoutDeleteSharing(m.Os, u"data\\a.txt"); },
       "result: undone: line 6 failed (not extracted C:\\App\\data.zip: cannot replace the file"},
      {"the archive's last entry is damaged",
       [](TMachine& m) { m.Os.AddFile(u"C:\\App\\data.zip.uTMP", Archive(0x1234)); },
       "result: undone: line 6 failed (not extracted C:\\App\\data.zip:"},
      {"the file to delete is held",
       [](TMachine& m) { HoldWithoutDeleteSharing(m.Os, u"C:\\App\\gone.txt"); },
       "result: undone: line 7 failed (not deleted C:\\App\\gone.txt: error 32 (sharing "
       "violation))"},
      {"the dated copy's line lacks its shortcut name, an escaped error",
       [](TMachine& m) {
         std::string queue = Queue;
         queue.replace(queue.find("|Viewer.lnk"), 11, "");
         m.SetQueue(queue);
       },
       "result: undone: line 8 failed (EMissingField:", 1},
      {"a staged file is missing", [](TMachine& m) { m.Os.DeleteFileW(u"C:\\App\\help.exe.uTMP"); },
       "result: undone: line 9 failed (not moved C:\\App\\help.exe.uTMP onto C:\\App\\help.exe: "
       "error 2 (file not found))"},
      {"the sweep's destination is held",
       [](TMachine& m) { HoldWithoutDeleteSharing(m.Os, u"C:\\App\\left.dll"); },
       "result: undone: sweep failed (not moved C:\\App\\left.dll.uTMP onto C:\\App\\left.dll: "
       "error 32 (sharing violation))"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMachine machine;
    c.Fail(machine);
    const std::map<std::u16string, std::string> before = machine.State();
    EXPECT_EQ(machine.Run(), c.ExitCode);
    EXPECT_EQ(machine.State(), before);
    EXPECT_EQ(machine.ReportResult().substr(0, c.Result.size()), c.Result);
    ASSERT_FALSE(machine.Os.WinExecLines.empty());
    EXPECT_EQ(machine.Os.WinExecLines.back(), "\"C:\\App\\main.exe\" ");
  }
}

TEST(AllOrNothing, ASuccessfulRunLeavesTheNewFilesAndNoAside) {
  TMachine machine;
  EXPECT_EQ(machine.Run(), 0);
  const std::map<std::u16string, std::string> after = machine.State();
  EXPECT_EQ(after.at(Main), "new main [32]");
  EXPECT_EQ(after.at(u"C:\\App\\core.dll"), "new core [32]");
  EXPECT_EQ(after.at(u"data\\a.txt"), "new a [32]");
  EXPECT_EQ(after.at(u"data\\new\\b.txt"), "new b [32]");
  EXPECT_EQ(after.at(u"C:\\App\\left.dll"), "new left [32]");
  EXPECT_EQ(after.count(u"C:\\App\\gone.txt"), 0u);
  EXPECT_EQ(after.count(u"C:\\App\\<dated copy>"), 1u);
  for (const auto& [path, content] : after) {
    EXPECT_EQ(path.find(u".uUNDO"), std::u16string::npos) << ToUtf8(path);
    EXPECT_EQ(path.find(u".uTMP"), std::u16string::npos) << ToUtf8(path);
  }
  EXPECT_EQ(machine.ReportResult(), "result: ok");
}

// What all or nothing costs a replacement: one name more, the aside's, and
// its delete once the run is whole, besides two attribute reads and an open
// that asks whether another program holds the old file. A plain file that
// nobody has open takes it as a second name and the staged file replaces
// it, as without the line; a read-only one, which a replacing move may not
// take, is renamed. Which aside names are free is
// known from one search of the directory, whatever number of files it has:
// no move or lookup asks for a name that is not there but the aside's.
TEST(AllOrNothing, AReplacementAddsOneNameAndItsAsideGoesAtTheEnd) {
  TMachine machine;
  RunState().Undo.Begin({});
  machine.Os.Calls.clear();
  EXPECT_TRUE(ReplacePlain(u"C:\\App\\left.dll"));
  EXPECT_TRUE(ReplacePlain(u"C:\\App\\core.dll"));  // read-only
  RunState().Undo.Commit();
  EXPECT_EQ(machine.Os.CallsNamed({"GetFileAttributesW", "CreateFileW", "FindFirstFileW",
                                   "CreateHardLinkW", "MoveFileW", "MoveFileExW",
                                   "SetFileAttributesW", "DeleteFileW"}),
            (std::vector<std::string>{
                "GetFileAttributesW(C:\\App\\left.dll.uTMP)",
                "GetFileAttributesW(C:\\App\\left.dll)",
                "CreateFileW(C:\\App\\left.dll, GENERIC_WRITE, 0, OPEN_EXISTING)",
                "FindFirstFileW(C:\\App\\*.uUNDO*)",
                "CreateHardLinkW(C:\\App\\left.dll.uUNDO0, C:\\App\\left.dll)",
                "MoveFileExW(C:\\App\\left.dll.uTMP, C:\\App\\left.dll, MOVEFILE_REPLACE_EXISTING)",
                "SetFileAttributesW(C:\\App\\left.dll, 0x20)",
                "GetFileAttributesW(C:\\App\\core.dll.uTMP)",
                "GetFileAttributesW(C:\\App\\core.dll)",
                "CreateFileW(C:\\App\\core.dll, GENERIC_WRITE, "
                "FILE_SHARE_READ|FILE_SHARE_WRITE|FILE_SHARE_DELETE, OPEN_EXISTING)",
                "MoveFileW(C:\\App\\core.dll, C:\\App\\core.dll.uUNDO2)",
                "MoveFileW(C:\\App\\core.dll.uTMP, C:\\App\\core.dll)",
                "SetFileAttributesW(C:\\App\\core.dll, 0x20)",
                "DeleteFileW(C:\\App\\left.dll.uUNDO0)",
                // Read-only, the aside takes its mark off first.
                "DeleteFileW(C:\\App\\core.dll.uUNDO2)",
                "GetFileAttributesW(C:\\App\\core.dll.uUNDO2)",
                "GetFileAttributesW(C:\\App\\core.dll.uUNDO2)",
                "SetFileAttributesW(C:\\App\\core.dll.uUNDO2, 0x20)",
                "DeleteFileW(C:\\App\\core.dll.uUNDO2)",
            }));
  EXPECT_EQ(machine.Os.Content(u"C:\\App\\left.dll"), "new left");
  EXPECT_EQ(machine.Os.Content(u"C:\\App\\core.dll"), "new core");
  EXPECT_FALSE(machine.Os.Exists(u"C:\\App\\left.dll.uUNDO0"));
  EXPECT_FALSE(machine.Os.Exists(u"C:\\App\\core.dll.uUNDO2"));
  ResetRunState();
}

bool AnyRecord(const TFakePlatform& os) {
  for (const std::u16string& name : os.List(os.TempPath.substr(0, os.TempPath.size() - 1)))
    if (name.starts_with(u"VelmorUpdater-")) return true;
  return false;
}

// However the old file steps aside (a second name, or a rename where the
// volume has no hard links, another program has the file open, or the
// replacing move is refused after the link), the run ends wholly new, or
// wholly old when a later line fails; and cut off between the link and the
// move, the next start finishes it or undoes it just the same.
TEST(AllOrNothing, EveryWayAnOldFileStepsAsideEndsWhollyNewOrWhollyOld) {
  const std::string lines = "*|6|allornothing\r\nC:\\App\\left.dll\r\nC:\\App\\viewer.exe\r\n";
  const std::string failing = "C:\\App\\missing.dll\r\n";  // staged nowhere
  const std::string linkMade = "CreateHardLinkW(C:\\App\\left.dll.uUNDO";
  struct TCase {
    const char* Name;
    std::function<void(TMachine&)> Setup;
    std::string CutAfter;  // the run is cut off at the call after the one that starts so
    const char* Made;      // the calls that tried to make left.dll's aside
  } cases[] = {
      {"a second name", [](TMachine&) {}, "", "CreateHardLinkW "},
      {"a volume without hard links", [](TMachine& m) { m.Os.DrivesWithoutLinks = {u"C"}; }, "",
       "CreateHardLinkW MoveFileW "},
      {"another program has the file open, sharing everything",
       [](TMachine& m) {
         m.Os.HoldOpen(u"C:\\App\\left.dll", GenericRead,
                       FileShareRead | FileShareWrite | FileShareDelete);
       },
       "", "MoveFileW "},
      {"the replacing move refused once",
       [](TMachine& m) {
         m.Os.FailCall = [bFailed = false](const std::string& call) mutable -> uint32_t {
           if (bFailed || !call.starts_with("MoveFileExW(C:\\App\\left.dll.uTMP")) return 0;
           bFailed = true;
           return ErrorAccessDenied;
         };
       },
       "", "CreateHardLinkW MoveFileW "},
      {"cut off between the link and the move", [](TMachine&) {}, linkMade, "CreateHardLinkW "},
  };
  for (const TCase& c : cases) {
    for (const bool bFails : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (bFails ? ", a later line failing" : ""));
      TMachine reference;
      reference.SetQueue(lines);
      const std::map<std::u16string, std::string> old = reference.State();
      reference.Run();
      const std::map<std::u16string, std::string> whollyNew = reference.State();
      TMachine machine;
      machine.SetQueue(lines + (bFails ? failing : ""));
      c.Setup(machine);
      std::string made;
      bool bCutNext = false;
      const std::string cut = CutOffWhere(machine, [&](const std::string& call) {
        for (const std::string step : {"CreateHardLinkW(C:\\App\\left.dll.uUNDO",
                                       "MoveFileW(C:\\App\\left.dll, C:\\App\\left.dll.uUNDO"})
          if (call.starts_with(step)) made += step.substr(0, step.find('(')) + " ";
        return std::exchange(bCutNext, !c.CutAfter.empty() && call.starts_with(c.CutAfter));
      });
      EXPECT_EQ(cut.empty(), c.CutAfter.empty()) << cut;
      if (!cut.empty()) machine.Run();
      machine.Os.CloseAllHeld();
      EXPECT_EQ(made, c.Made);
      EXPECT_EQ(machine.State(), bFails ? old : whollyNew);
      EXPECT_FALSE(AnyRecord(machine.Os));
    }
  }
}

// Files of the names an uncut run of TMachine tries first for two of its
// asides, a file's and a directory's, which the run passes over and leaves.
void PlantStaleAsides(TMachine& machine) {
  machine.Os.AddFile(u"C:\\App\\core.dll.uUNDO2", "stale core");
  machine.Os.AddDirectory(u"C:\\App\\gone.txt.uUNDO13");
}

// Killed at each operation, then started again with the same command line
// and queue: the end state is the whole new one or the whole old one, and
// a line that fails in the second start undoes what the first one did.
TEST(AllOrNothing, ARunKilledAtAnyOperationIsWhollyNewOrWhollyOldAfterTheNextStart) {
  struct TCase {
    const char* Name;
    std::function<void(TMachine&)> Setup;
    bool bGoesThrough;
  } cases[] = {
      {"every line works", [](TMachine&) {}, true},
      {"the file to delete is held",
       [](TMachine& m) { HoldWithoutDeleteSharing(m.Os, u"C:\\App\\gone.txt"); }, false},
      {"an earlier run's asides stand at the first names tried", PlantStaleAsides, true},
      {"the same, and the file to delete is held",
       [](TMachine& m) {
         PlantStaleAsides(m);
         HoldWithoutDeleteSharing(m.Os, u"C:\\App\\gone.txt");
       },
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMachine uncut;
    c.Setup(uncut);
    const std::map<std::u16string, std::string> old = uncut.State();
    uncut.Run();
    const std::size_t operations = uncut.Os.Calls.size();
    const std::map<std::u16string, std::string> expected = uncut.State();
    ASSERT_EQ(expected == old, !c.bGoesThrough);
    std::size_t wholeNew = 0, wholeOld = 0;
    for (std::size_t cut = 1; cut < operations; ++cut) {
      TMachine machine;
      c.Setup(machine);
      const std::string where = CutOffAt(machine, cut);
      if (where.empty()) continue;  // only releases were left to cut off at
      machine.Run();
      const std::map<std::u16string, std::string> state = machine.State();
      EXPECT_TRUE(state == expected || state == old) << "cut off at " << cut << ": " << where;
      wholeNew += state == expected && c.bGoesThrough;
      wholeOld += state == old;
      EXPECT_FALSE(AnyRecord(machine.Os)) << where;
    }
    std::cout << c.Name << ": cut off at " << operations - 1 << " operations; wholly new after "
              << wholeNew << ", wholly old after " << wholeOld << "\n";
  }
}

// A run of many files with long names, cut off in the middle of its
// lines, notes far more than a small record holds; the next start still
// finishes it wholly, or undoes it wholly when a later file is held.
TEST(AllOrNothing, ACutOffRunOfManyFilesIsFinishedOrUndoneWhole) {
  constexpr std::size_t Files = 1500;
  const std::u16string directory = u"C:\\App\\" + std::u16string(180, u'd');
  const auto file = [&](std::size_t i) { return directory + u"\\" + ToDecimal(i) + u".dll"; };
  std::string queue = "*|6|allornothing\r\n";
  for (std::size_t i = 0; i < Files; ++i) queue += ToUtf8(file(i)) + "\r\n";
  for (const bool bLastHeld : {false, true}) {
    SCOPED_TRACE(bLastHeld ? "the last file is held" : "every file is free");
    TMachine machine;
    machine.SetQueue(queue);
    machine.Os.AddDirectory(directory);
    for (std::size_t i = 0; i < Files; ++i) {
      machine.Os.AddFile(file(i), "old");
      machine.Os.AddFile(file(i) + u".uTMP", "new");
    }
    const std::string cut = ToUtf8(file(Files - 10)) + ".uTMP";
    machine.Os.OnCall = [&](const std::string& call) {
      if (MovesFrom(call, cut)) throw TCutOff{};
    };
    EXPECT_THROW(machine.Run(), TCutOff);
    machine.Os.EndProcess();  // its handles close, and its state goes
    ResetRunState();
    machine.Os.OnCall = nullptr;
    if (bLastHeld) HoldWithoutDeleteSharing(machine.Os, file(Files - 1));
    machine.Run();
    std::size_t newFiles = 0, oldFiles = 0;
    for (std::size_t i = 0; i < Files; ++i) {
      newFiles += machine.Os.Content(file(i)) == "new";
      oldFiles += machine.Os.Content(file(i)) == "old";
    }
    EXPECT_EQ(newFiles, bLastHeld ? 0 : Files);
    EXPECT_EQ(oldFiles, bLastHeld ? Files : 0);
    EXPECT_EQ(machine.Os.List(directory).size(), bLastHeld ? 2 * Files : Files);
    EXPECT_FALSE(AnyRecord(machine.Os));
  }
}

// What the record costs a file: the run opens it once and flushes it once,
// at its first write, the header; then each replacement's two changes (its
// aside and its move) are one write through the same handle, before the
// first of the file's two steps (its aside, its move).
TEST(AllOrNothing, EachFileIsNotedInOneWriteBeforeItsRenamesThroughOneRecordHandle) {
  constexpr std::size_t Files = 20;
  TMachine machine;
  std::string queue = "*|6|allornothing\r\n";
  for (std::size_t i = 0; i < Files; ++i) {
    const std::u16string file = u"C:\\Lib\\f" + ToDecimal(i) + u".dll";
    queue += ToUtf8(file) + "\r\n";
    machine.Os.AddFile(file, "old");
    machine.Os.AddFile(file + u".uTMP", "new");
  }
  machine.SetQueue(queue);
  machine.Os.CommandLine = u"VelmorUpdater.exe C:\\Lib\\main.exe 0";  // nothing else to sweep
  EXPECT_EQ(machine.Run(), 0);
  const std::string stateDirectory = ToUtf8(machine.Os.LocalAppData) + "\\VelmorUpdater\\";
  std::vector<std::string> steps;
  std::size_t opened = 0;
  for (const std::string& call : machine.Os.Calls) {
    opened += call.starts_with("CreateFileW(" + stateDirectory) &&
              call.find("GENERIC_WRITE") != std::string::npos;
    if (call.starts_with("WriteFile(" + stateDirectory)) steps.push_back("note");
    if (MovesFrom(call, "C:\\Lib\\") || call.starts_with("CreateHardLinkW(C:\\Lib\\"))
      steps.push_back("step");
  }
  std::vector<std::string> expected{"note"};  // the header, before the run makes anything
  for (std::size_t i = 0; i < Files; ++i) expected.insert(expected.end(), {"note", "step", "step"});
  expected.push_back("note");  // the run is whole: the asides go
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(opened, 1u);
  EXPECT_EQ(machine.Os.CallsNamed({"FlushFileBuffers"}).size(), 1u);
  for (std::size_t i = 0; i < Files; ++i)
    EXPECT_EQ(machine.Os.Content(u"C:\\Lib\\f" + ToDecimal(i) + u".dll"), "new");
  EXPECT_EQ(machine.Os.OpenHandles(), 0u);
}

// The entry that says the run is whole is what lets a cut during the asides'
// removal end wholly new: a run that cannot write it removes none and undoes,
// so that a cut where the removal would be leaves the old files whole too.
TEST(AllOrNothing, ARunWhoseWholeEntryCannotBeWrittenKeepsItsAsidesAndUndoes) {
  TMachine machine;
  const std::map<std::u16string, std::string> before = machine.State();
  bool bSwept = false;
  machine.Os.FailCall = [&](const std::string& call) -> uint32_t {
    bSwept = bSwept || MovesFrom(call, "C:\\App\\left.dll.uTMP, C:\\App\\left.dll");
    // The record's writes after the sweep's last move: the whole entry's.
    return bSwept && call.starts_with("WriteFile(") && call.find(".run, ") != std::string::npos
               ? ErrorDiskFull
               : 0;
  };
  machine.Os.OnCall = [](const std::string& call) {
    if (call.starts_with("DeleteFileW(") && call.find(".uUNDO") != std::string::npos)
      throw TCutOff{};
  };
  bool bCut = false;
  try {
    machine.Run();
  } catch (const TCutOff&) {
    bCut = true;
  }
  machine.Os.FailCall = nullptr;
  machine.Os.OnCall = nullptr;
  if (bCut) machine.Run();
  EXPECT_FALSE(bCut) << "an aside went without the entry";
  EXPECT_EQ(machine.State(), before);
  EXPECT_EQ(machine.ReportResult().substr(0, 32), "result: undone: sweep failed (Th");
}

// A run cut off while its asides went was whole; the update staged again
// before the next start makes that start's changes its own, not whole: cut
// off in turn, they are put back by the start after it when that one fails.
TEST(AllOrNothing, TheChangesOfARunAfterAWholeCutOffRunAreNotTakenAsWhole) {
  const auto restage = [](TMachine& machine) {
    machine.Os.AddFile(u"C:\\App\\core.dll.uTMP", "newer core");
    machine.Os.AddFile(u"C:\\App\\left.dll.uTMP", "newer left");
  };
  TMachine whole;
  ASSERT_EQ(whole.Run(), 0);
  restage(whole);
  const std::map<std::u16string, std::string> staged = whole.State();

  TMachine machine;
  ASSERT_FALSE(CutOffWhere(machine, [](const std::string& call) {
                 return call.starts_with("DeleteFileW(") &&
                        call.find(".uUNDO") != std::string::npos;
               }).empty());
  restage(machine);
  ASSERT_FALSE(CutOffWhere(machine, [](const std::string& call) {
                 return MovesFrom(call, "C:\\App\\left.dll.uTMP");
               }).empty());
  ASSERT_EQ(machine.Os.Content(u"C:\\App\\core.dll"), "newer core");
  machine.Os.FailCall = [](const std::string& call) -> uint32_t {
    return MovesFrom(call, "C:\\App\\left.dll.uTMP") ? ErrorAccessDenied : 0;
  };
  machine.Run();
  machine.Os.FailCall = nullptr;
  EXPECT_EQ(machine.State(), staged);
  EXPECT_TRUE(machine.ReportResult().starts_with("result: undone: ")) << machine.ReportResult();
  EXPECT_FALSE(AnyRecord(machine.Os));
}

// The undo's own move back of the new main program fails: once, and it is
// tried again after the others; every time, and the record stays with what
// is left, the report says so, and the next start puts the rest back.
TEST(AllOrNothing, AnUndoMoveThatFailsIsTriedAgainAndWhatStillFailsIsLeftToTheNextStart) {
  const std::string undoMove = "MoveFileW(C:\\App\\main.exe, C:\\App\\main.exe.uTMP)";
  for (const bool bAlways : {false, true}) {
    SCOPED_TRACE(bAlways ? "it always fails" : "it fails once");
    TMachine machine;
    HoldWithoutDeleteSharing(machine.Os, u"C:\\App\\core.dll");
    const std::map<std::u16string, std::string> before = machine.State();
    int failures = 0;
    machine.Os.FailCall = [&](const std::string& call) -> uint32_t {
      return call == undoMove && (bAlways || failures++ == 0) ? ErrorAccessDenied : 0;
    };
    machine.Run();
    machine.Os.FailCall = nullptr;
    const std::string result = machine.ReportResult();
    const std::u16string records = machine.Os.LocalAppData + u"\\VelmorUpdater";
    if (!bAlways) {
      EXPECT_EQ(machine.State(), before);
      EXPECT_EQ(result.substr(0, 30), "result: undone: line 4 failed ");
      EXPECT_TRUE(machine.Os.List(records).empty());
      continue;
    }
    EXPECT_NE(machine.State(), before);
    EXPECT_EQ(result.substr(0, 38), "result: undone in part: line 4 failed ");
    EXPECT_TRUE(result.ends_with(", 2 changes left for the next start")) << result;
    EXPECT_EQ(machine.Os.List(records).size(), 1u);
    machine.Run();
    EXPECT_EQ(machine.State(), before);
    EXPECT_EQ(machine.ReportResult().substr(0, 30), "result: undone: line 4 failed ");
    EXPECT_TRUE(machine.Os.List(records).empty());
  }
}

// Another update staged before an undo left changes for the next start:
// its run puts them back first and, while one still stays, does none of its
// own work (which waits staged) rather than lose them; once they went, it
// runs as on an application never touched.
TEST(AllOrNothing, AnotherUpdateFinishesTheUndoLeftBeforeItsOwnWork) {
  const std::string newQueue = std::string(Queue) + "C:\\App\\extra.txt\r\n";
  const auto stageAnother = [&](TMachine& machine) {
    machine.SetQueue(newQueue);
    machine.Os.AddFile(u"C:\\App\\extra.txt.uTMP", "extra");
  };
  TMachine untouched;
  stageAnother(untouched);
  ASSERT_EQ(untouched.Run(), 0);
  ASSERT_EQ(untouched.ReportResult(), "result: ok");
  const std::u16string records = untouched.Os.LocalAppData + u"\\VelmorUpdater";

  TMachine machine;
  HoldWithoutDeleteSharing(machine.Os, u"C:\\App\\core.dll");
  machine.Os.FailCall = [](const std::string& call) -> uint32_t {
    return call == "MoveFileW(C:\\App\\main.exe, C:\\App\\main.exe.uTMP)" ? ErrorAccessDenied : 0;
  };
  machine.Run();
  ASSERT_TRUE(machine.ReportResult().ends_with(", 2 changes left for the next start"));
  const std::map<std::u16string, std::string> halfUndone = machine.State();

  stageAnother(machine);
  machine.Run();
  std::map<std::u16string, std::string> staged = halfUndone;
  staged[u"C:\\App\\extra.txt.uTMP"] = "extra [32]";
  EXPECT_EQ(machine.State(), staged);
  const std::string result = machine.ReportResult();
  EXPECT_TRUE(result.starts_with("result: undone in part: line 4 of the run started ")) << result;
  EXPECT_TRUE(result.ends_with(", 2 changes left for the next start")) << result;
  EXPECT_EQ(machine.Os.List(records).size(), 1u);

  machine.Os.FailCall = nullptr;
  machine.Os.CloseAllHeld();
  ASSERT_EQ(machine.Run(), 0);
  EXPECT_EQ(machine.State(), untouched.State());
  const std::string report = machine.Os.Content(Report);
  EXPECT_NE(report.find("\r\nundo first: 4 changes that the run started "), std::string::npos)
      << report;
  EXPECT_EQ(ResultLine(report), "result: ok");
  EXPECT_TRUE(machine.Os.List(records).empty());
}

// Cut off half way, with its queue gone since: the run cannot be finished,
// so the start without arguments puts back all it changed.
TEST(AllOrNothing, ACutOffRunWhoseQueueIsGoneIsPutBackByTheStartWithoutArguments) {
  TMachine machine;
  const std::map<std::u16string, std::string> before = machine.State();
  machine.Os.OnCall = [](const std::string& call) {
    if (call.find("tool.exe.uTMP") != std::string::npos) throw TCutOff{};
  };
  EXPECT_THROW(machine.Run(), TCutOff);
  machine.Os.OnCall = nullptr;
  machine.Os.EndProcess();
  ASSERT_NE(machine.State(), before);
  machine.Os.DeleteFileW(machine.Os.TempPath + u"VelmorQueue.txt");
  machine.Os.CommandLine = u"VelmorUpdater.exe";
  ASSERT_EQ(machine.Run(), 0);
  EXPECT_EQ(machine.State(), before);
  EXPECT_FALSE(AnyRecord(machine.Os));
}

// An aside whose removal fails: once, and it is tried again after the others; every time, and
// the run's record and its next-logon entry stay, the report names it instead of saying "ok",
// and the next start (the next logon's, with the run's command line) removes it; every time in
// a run that keeps no record (its token cannot be read), and the report says only that it stays.
TEST(AllOrNothing, AnAsideWhoseRemovalFailsIsTriedAgainAndWhatStillStandsIsLeftToTheNextStart) {
  const std::u16string aside = u"C:\\App\\left.dll.uUNDO";
  const struct {
    const char* Name;
    bool bAlways, bRecorded;
    const char* Result;
    const char* Entry;
  } cases[] = {
      {"it fails once", false, true, "result: ok", nullptr},
      {"it always fails", true, true,
       "result: failed 0 of 9 lines, 1 old file left for the next start",
       "  left for the next start to remove: "},
      {"it always fails, and no record is kept", true, false,
       "result: failed 0 of 9 lines, 1 old file left", "  not removed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TMachine machine;
    int failures = 0;
    machine.Os.FailCall = [&](const std::string& call) -> uint32_t {
      if (!c.bRecorded && call.starts_with("OpenProcessToken(")) return ErrorAccessDenied;
      return call.starts_with("DeleteFileW(" + ToUtf8(aside)) && (c.bAlways || failures++ == 0)
                 ? ErrorAccessDenied
                 : 0;
    };
    EXPECT_EQ(machine.Run(), 0);
    machine.Os.FailCall = nullptr;
    const std::u16string records = machine.Os.LocalAppData + u"\\VelmorUpdater";
    const auto asides = [&] {
      std::vector<std::u16string> found;
      for (const auto& [path, content] : machine.State())
        if (path.find(u".uUNDO") != std::u16string::npos) found.push_back(path);
      return found;
    };
    EXPECT_EQ(machine.Os.Content(u"C:\\App\\left.dll"), "new left");
    EXPECT_EQ(machine.ReportResult(), c.Result);
    EXPECT_EQ(machine.Os.List(records).size(), c.bAlways && c.bRecorded ? 1u : 0u);
    EXPECT_EQ(machine.Os.Registry.empty(), !(c.bAlways && c.bRecorded));
    if (!c.bAlways) {
      EXPECT_TRUE(asides().empty());
      continue;
    }
    ASSERT_EQ(asides().size(), 1u);
    EXPECT_TRUE(asides()[0].starts_with(aside));
    EXPECT_NE(machine.Os.Content(Report).find("\r\n" + std::string(c.Entry) + ToUtf8(asides()[0]) +
                                              "\r\n"),
              std::string::npos);
    if (!c.bRecorded) continue;
    machine.Run();
    EXPECT_TRUE(asides().empty());
    EXPECT_EQ(machine.ReportResult(), "result: ok");
    EXPECT_TRUE(machine.Os.List(records).empty());
    EXPECT_TRUE(machine.Os.Registry.empty());
  }
}

TEST(AllOrNothing, WithoutTheLineAFailureLeavesTheOtherLinesDone) {
  TMachine machine;
  std::string queue = Queue;
  queue.replace(queue.find("*|6|allornothing\r\n"), 18, "");
  machine.SetQueue(queue);
  HoldWithoutDeleteSharing(machine.Os, u"C:\\App\\gone.txt");
  EXPECT_EQ(machine.Run(), 0);
  EXPECT_EQ(machine.Os.Content(Main), "new main");
  EXPECT_EQ(machine.Os.Content(u"C:\\App\\gone.txt"), "gone");
  EXPECT_EQ(machine.Os.Content(u"C:\\App\\left.dll"), "new left");
  // The read-only core.dll refuses its line (the sweep's forced form takes
  // it), and the held gone.txt refuses its deletion.
  EXPECT_EQ(machine.ReportResult(), "result: failed 2 of 8 lines");
}

}  // namespace
}  // namespace velmor
