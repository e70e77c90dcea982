// Faults made to happen for real, with the real executable: one row per
// fault, giving what is set up (files, programs that hold files or keep
// coming back), the queue and the command line, and what must stand
// afterwards (files and their attributes, programs started). Every one of
// these faults ends the run normally, with exit code 0.
// "%R%" in any text stands for the row's own directory.
#include <gtest/gtest.h>

#include <shlobj.h>

#include <random>

#include "tests/native/report_lines.h"
#include "tests/wine/scenario.h"

namespace velmor::wine {
namespace {

// File contents: literal bytes, or a helper program's image ("@standin_main"),
// or that image with a new version appended ("@standin_main+").
const std::string Missing = "<missing>";
const std::string Directory = "<directory>";
const std::string NewVersion = "\r\nNEW VERSION";  // appended to a program, it still runs

constexpr DWORD ShareNone = 0;
constexpr DWORD ShareRead = FILE_SHARE_READ;
constexpr DWORD ShareReadDelete = FILE_SHARE_READ | FILE_SHARE_DELETE;
constexpr DWORD Archive = FILE_ATTRIBUTE_ARCHIVE;
constexpr DWORD ReadOnly = FILE_ATTRIBUTE_READONLY;
constexpr DWORD HiddenSystem = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

struct TFile {
  std::wstring Path;  // relative to the row's directory
  std::string Content;
  DWORD Attributes = 0;  // 0: as created
};

// A program of the row started before the updater, from a file of the row.
struct TProgram {
  std::wstring Path;
  std::wstring Arguments;
  std::wstring Ready;  // the log that shows it runs; empty: "<Path>.log"
};

struct TExpected {
  std::wstring Path;
  std::string Content;
  DWORD Attributes = 0;  // 0: not looked at
};

// What a started program logged: its command lines (and "done" lines of an
// installer) exactly, or only how many lines when Lines is empty.
struct TLog {
  std::wstring Program;
  std::vector<std::string> Lines;
  size_t Count = 0;
};

struct TRow {
  std::string Name;
  std::vector<TFile> Files;
  std::vector<TProgram> Programs;
  std::string Queue;  // written to %R%\queue.txt when not empty
  std::wstring Arguments;
  std::wstring StopWhileWaiting;  // a program the updater must wait for, stopped after a second
  std::vector<TExpected> After;
  std::vector<TLog> Logs;
  std::vector<bool> bStillRunning;  // per program, when looked at
};

// The longer tables run a test per row, so that the rows spread over the
// suite's shards; each test is named after its row.
class TRowTest : public ::testing::TestWithParam<TRow> {};
std::string RowName(const ::testing::TestParamInfo<TRow>& info) { return info.param.Name; }
void PrintTo(const TRow& row, std::ostream* out) { *out << row.Name; }

template <class TText>
TText Replaced(TText text, const TText& mark, const TText& by) {
  for (size_t at = text.find(mark); at != TText::npos; at = text.find(mark, at + by.size()))
    text.replace(at, mark.size(), by);
  return text;
}

std::wstring Expand(const std::wstring& text, const std::wstring& root) {
  return Replaced<std::wstring>(text, L"%R%", root);
}

// Byte by byte, so that a queue's random bytes stay as they are.
std::string Expand(const std::string& text, const std::wstring& root) {
  return Replaced<std::string>(text, "%R%", WideToUtf8(root));
}

std::string Bytes(const std::string& content) {
  if (content.empty() || content[0] != '@') return content;
  const bool bNew = content.back() == '+';
  std::string image =
      ReadBytes(HelperPath(Utf8ToWide(content.substr(1, content.size() - 1 - bNew))));
  return bNew ? image + NewVersion : image;
}

void SetUp(TScenario& s, const TFile& file) {
  if (file.Content == Directory)
    s.File(file.Path + L"\\inside.txt", "inside");
  else
    s.File(file.Path, Bytes(file.Content));
  if (file.Attributes != 0) SetFileAttributesW(s.Path(file.Path).c_str(), file.Attributes);
}

std::vector<std::string> WaitForLog(const std::wstring& program, size_t lines) {
  // Up to 20 s: a loaded machine can take seconds to start a program.
  for (int i = 0; i < 400 && LogLines(program).size() < lines; ++i) Sleep(50);
  if (lines == 0) Sleep(300);  // a start that must not come gets a moment to show itself
  return LogLines(program);
}

void CheckAfter(const TScenario& s, const TExpected& after) {
  const std::wstring path = s.Path(after.Path);
  const DWORD attributes = Attributes(path);
  if (after.Content == Missing) {
    EXPECT_FALSE(Exists(path)) << WideToUtf8(after.Path);
  } else if (after.Content == Directory) {
    EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        << WideToUtf8(after.Path);
  } else {
    EXPECT_EQ(ReadBytes(path), Bytes(after.Content)) << WideToUtf8(after.Path);
  }
  if (after.Attributes != 0) {
    EXPECT_EQ(attributes, after.Attributes) << WideToUtf8(after.Path);
  }
}

void CheckLog(const TScenario& s, const TLog& log) {
  const std::wstring program = s.Path(log.Program);
  std::vector<std::string> logged =
      WaitForLog(program, log.Lines.empty() ? log.Count : log.Lines.size());
  if (log.Lines.empty()) {
    EXPECT_EQ(logged.size(), log.Count) << WideToUtf8(log.Program);
    return;
  }
  std::vector<std::string> expected;
  for (const std::string& line : log.Lines) expected.push_back(Expand(line, s.Root()));
  EXPECT_EQ(logged, expected) << WideToUtf8(log.Program);
}

void RunRow(const TRow& row) {
  SCOPED_TRACE(row.Name);
  TScenario s(Utf8ToWide(row.Name));
  const std::wstring& root = s.Root();
  for (const TFile& file : row.Files) SetUp(s, file);
  std::vector<TProcess> programs;
  for (const TProgram& program : row.Programs) {
    const std::wstring path = s.Path(program.Path);
    const std::wstring ready = program.Ready.empty() ? path + L".log" : s.Path(program.Ready);
    programs.push_back(Start(L"\"" + path + L"\" " + Expand(program.Arguments, root), root));
    EXPECT_TRUE(WaitForFile(ready, 20000)) << WideToUtf8(ready);
  }
  if (!row.Queue.empty()) WriteBytes(s.Path(L"queue.txt"), Expand(row.Queue, root));

  TProcess updater = s.StartUpdater(Expand(row.Arguments, root));
  if (!row.StopWhileWaiting.empty()) {
    Sleep(1000);
    EXPECT_TRUE(updater.IsRunning())
        << "the updater must wait for " << WideToUtf8(row.StopWhileWaiting);
    TScenario::Stop(s.Path(row.StopWhileWaiting));
  }
  EXPECT_EQ(updater.Wait(90000), 0u);

  for (const TLog& log : row.Logs) CheckLog(s, log);
  for (size_t i = 0; i < row.bStillRunning.size(); ++i)
    EXPECT_EQ(programs.at(i).IsRunning(), row.bStillRunning[i]) << WideToUtf8(row.Programs[i].Path);
  for (const TProgram& program : row.Programs) TScenario::Stop(s.Path(program.Path));
  for (const TLog& log : row.Logs) TScenario::Stop(s.Path(log.Program));  // relaunched ones
  for (TProcess& program : programs) program.Wait(20000);
  for (const TExpected& after : row.After) CheckAfter(s, after);
}

// The main program of most rows lives in %R%\App and is not running; finish
// mode 2, so that only the queue and the sweep act.
const std::wstring NoRestart = L"\"%R%\\App\\main.exe\" 2 \"%R%\\queue.txt\"";

// Another program holds a file of the row with a share mode for 2.5 s.
const TFile HolderImage = {L"holder.exe", "@file_holder"};
TProgram Holder(const std::wstring& target, DWORD share, int milliseconds = 2500) {
  return {L"holder.exe", L"\"%R%\\" + target + L"\" " + std::to_wstring(share) + L" " +
                             std::to_wstring(milliseconds)};
}

std::string ShareName(DWORD share) { return share == ShareRead ? "" : "_sharing_delete"; }

std::vector<TRow> HeldDestinationRows() {
  std::vector<TRow> rows;
  // Each replacement variant while another program holds its destination:
  // the move fails, the old file stays, and the action stops or goes on as
  // its table says. The target is an installer, so that running it shows.
  struct TVariant {
    const char* Name;
    std::string Tail;          // after the target in the queue line
    std::string RunArguments;  // set when the action goes on and runs T
    bool bDeletesTarget;       // the installer deletes T once it has run
  } variants[] = {
      {"plain", "", "", false},
      {"killexe", "|3|killexe", "", false},
      {"nodeleteParam", "|2|nodeleteParam|/S", "", false},
      {"nodelete", "|2|nodelete", " \"%R%\\App\\main.exe\"", false},
      {"rarsfxnodelete", "|2|rarsfxnodelete", "", false},
      {"rarsfx", "|2|rarsfx", " \"-d%R%\\App\"", false},
      {"installer", "|2|setup", " \"%R%\\App\\main.exe\"", true},
  };
  for (const TVariant& v : variants) {
    for (DWORD share : {ShareRead, ShareReadDelete}) {
      const bool bRuns = !v.RunArguments.empty();
      rows.push_back({
          .Name = std::string("held_") + v.Name + ShareName(share),
          .Files = {HolderImage,
                    {L"lib\\tool.exe", "@standin_installer"},
                    {L"lib\\tool.exe.uTMP", "@standin_installer+"},
                    {L"lib\\tool.exe.ms", "100"}},
          .Programs = {Holder(L"lib\\tool.exe", share)},
          .Queue = "%R%\\lib\\tool.exe" + v.Tail + "\r\n",
          .Arguments = NoRestart,
          .After = {{L"lib\\tool.exe", bRuns && v.bDeletesTarget ? Missing : "@standin_installer"},
                    {L"lib\\tool.exe.uTMP", "@standin_installer+"}},
          .Logs = {bRuns
                       ? TLog{L"lib\\tool.exe", {"\"%R%\\lib\\tool.exe\"" + v.RunArguments, "done"}}
                       : TLog{L"lib\\tool.exe", {}, 0}},
      });
    }
  }
  for (DWORD share : {ShareRead, ShareReadDelete}) {
    // The main-program variant fails on the held main program, and so does
    // the sweep's second try while the holder denies deletion. A holder that
    // shares deletion lets the sweep step the old file aside and put the new
    // one in its name; the old one goes when the holder lets go of it.
    const bool bSwept = share == ShareReadDelete;
    rows.push_back({
        .Name = "held_mainexe" + ShareName(share),
        .Files = {HolderImage, {L"App\\main.exe", "old main"}, {L"App\\main.exe.uTMP", "new main"}},
        .Programs = {Holder(L"App\\main.exe", share)},
        .Queue = "%R%\\App\\main.exe|0|mainexe\r\n",
        .Arguments = NoRestart,
        .After = {{L"App\\main.exe", bSwept ? "new main" : "old main", Archive},
                  {L"App\\main.exe.uTMP", bSwept ? Missing : "new main"}},
    });
    // The sweep alone, on a held read-only destination.
    rows.push_back({
        .Name = "held_sweep" + ShareName(share),
        .Files = {HolderImage,
                  {L"App\\data.bin", "old data", ReadOnly},
                  {L"App\\data.bin.uTMP", "new data"}},
        .Programs = {Holder(L"App\\data.bin", share)},
        .Queue = "\r\n",
        .Arguments = NoRestart,
        .After = {{L"App\\data.bin", bSwept ? "new data" : "old data", Archive},
                  {L"App\\data.bin.uTMP", bSwept ? Missing : "new data"}},
    });
  }
  return rows;
}

class ADestinationHeldByAnotherProgram : public TRowTest {};
TEST_P(ADestinationHeldByAnotherProgram, IsNeverLost) { RunRow(GetParam()); }
INSTANTIATE_TEST_SUITE_P(FaultScenarios, ADestinationHeldByAnotherProgram,
                         ::testing::ValuesIn(HeldDestinationRows()), RowName);

TEST(FaultScenarios, AttributesAndEntriesThatAreNotPlainFiles) {
  const TRow rows[] = {
      // Wine lets the queue's move replace a read-only file; Windows refuses
      // it, and there only the sweep, which clears the attributes first, puts
      // such a file in place, in the main program's directory alone.
      {.Name = "read_only_destination",
       .Files = {{L"lib\\a.dll", "old a", ReadOnly},
                 {L"lib\\a.dll.uTMP", "new a"},
                 {L"App\\b.dll", "old b", ReadOnly},
                 {L"App\\b.dll.uTMP", "new b"}},
       .Queue = "%R%\\lib\\a.dll\r\n",
       .Arguments = NoRestart,
       .After = {{L"lib\\a.dll", "new a", Archive},
                 {L"lib\\a.dll.uTMP", Missing},
                 {L"App\\b.dll", "new b", Archive},
                 {L"App\\b.dll.uTMP", Missing}}},
      {.Name = "hidden_system_destination",
       .Files = {{L"lib\\a.dll", "old a", HiddenSystem},
                 {L"lib\\a.dll.uTMP", "new a"},
                 {L"App\\b.dll", "old b", HiddenSystem},
                 {L"App\\b.dll.uTMP", "new b"}},
       .Queue = "%R%\\lib\\a.dll\r\n",
       .Arguments = NoRestart,
       .After = {{L"lib\\a.dll", "new a", Archive},
                 {L"lib\\a.dll.uTMP", Missing},
                 {L"App\\b.dll", "new b", Archive},
                 {L"App\\b.dll.uTMP", Missing}}},
      {.Name = "read_only_hidden_staged_file",
       .Files = {{L"lib\\a.dll", "old a"},
                 {L"lib\\a.dll.uTMP", "new a", ReadOnly | FILE_ATTRIBUTE_HIDDEN}},
       .Queue = "%R%\\lib\\a.dll\r\n",
       .Arguments = NoRestart,
       .After = {{L"lib\\a.dll", "new a", Archive}, {L"lib\\a.dll.uTMP", Missing}}},
      // The move fails, nothing changes, and the later lines run.
      {.Name = "staged_file_missing",
       .Files = {{L"lib\\a.dll", "old a"}, {L"lib\\b.dll.uTMP", "new b"}},
       .Queue = "%R%\\lib\\a.dll\r\n%R%\\lib\\a.dll|3|killexe\r\n%R%\\lib\\b.dll\r\n",
       .Arguments = NoRestart,
       .After = {{L"lib\\a.dll", "old a"}, {L"lib\\b.dll", "new b", Archive}}},
      // A staged directory takes the file's place: Wine's move replaces the
      // file with it (Windows refuses), and the sweep's forced form, which
      // treats a directory like a file, does the same.
      {.Name = "staged_entry_is_a_directory",
       .Files = {{L"lib\\a.dll", "old a"},
                 {L"lib\\a.dll.uTMP", Directory},
                 {L"App\\b.dll", "old b"},
                 {L"App\\b.dll.uTMP", Directory}},
       .Queue = "%R%\\lib\\a.dll\r\n",
       .Arguments = NoRestart,
       .After = {{L"lib\\a.dll", Directory},
                 {L"lib\\a.dll\\inside.txt", "inside"},
                 {L"lib\\a.dll.uTMP", Missing},
                 {L"App\\b.dll", Directory},
                 {L"App\\b.dll\\inside.txt", "inside"},
                 {L"App\\b.dll.uTMP", Missing}}},
      // A directory at the destination is never replaced, not even by the
      // sweep: it stays with what it holds, and so does the staged file.
      {.Name = "destination_is_a_directory",
       .Files = {{L"lib\\a.dll", Directory},
                 {L"lib\\a.dll.uTMP", "new a"},
                 {L"App\\b.dll", Directory},
                 {L"App\\b.dll.uTMP", "new b"}},
       .Queue = "%R%\\lib\\a.dll\r\n%R%\\App\\b.dll\r\n",
       .Arguments = NoRestart,
       .After = {{L"lib\\a.dll\\inside.txt", "inside"},
                 {L"lib\\a.dll.uTMP", "new a"},
                 {L"App\\b.dll\\inside.txt", "inside"},
                 {L"App\\b.dll.uTMP", "new b"}}},
  };
  for (const TRow& row : rows) RunRow(row);
}

TEST(FaultScenarios, TheSweepWhereTheOldFileCannotStepAside) {
  // A file name of 250 characters: its staged name (255) still fits a name
  // of the file system, its aside name (".uOLD" and the process id) does not,
  // on NTFS as on Linux. The sweep then replaces it the plain way.
  const std::wstring longName = std::wstring(246, L'n') + L".dll";
  const TRow rows[] = {
      {.Name = "sweep_aside_name_too_long",
       .Files = {{L"App\\" + longName, "old long"}, {L"App\\" + longName + L".uTMP", "new long"}},
       .Queue = "\r\n",
       .Arguments = NoRestart,
       .After = {{L"App\\" + longName, "new long", Archive},
                 {L"App\\" + longName + L".uTMP", Missing}}},
      // An earlier run cut off between the step-aside's two moves: the old
      // file goes back first, then the staged one replaces it.
      {.Name = "sweep_stale_aside_of_a_missing_destination",
       .Files = {{L"App\\b.dll.uOLD17", "old b", ReadOnly}, {L"App\\b.dll.uTMP", "new b"}},
       .Queue = "\r\n",
       .Arguments = NoRestart,
       .After = {{L"App\\b.dll", "new b", Archive},
                 {L"App\\b.dll.uTMP", Missing},
                 {L"App\\b.dll.uOLD17", Missing}}},
  };
  for (const TRow& row : rows) RunRow(row);
}

// The old file of a missing destination, left aside by an earlier run, is
// held by another program when the sweep reaches it, and let go a moment
// later: its move back is tried again, so it comes back and is replaced
// through the sweep's own aside, which goes; the earlier aside is not left.
TEST(FaultScenarios, TheSweepMovesAnAsideBackThatAnotherProgramLetsGoOfAMomentLater) {
  TScenario s(L"sweep_aside_held_a_moment");
  s.File(HolderImage.Path, Bytes(HolderImage.Content));
  s.File(L"App\\b.dll.uOLD17", "old b");
  s.File(L"App\\b.dll.uTMP", "new b");
  TProcess holder = Start(L"\"" + s.Path(L"holder.exe") + L"\" " +
                              Expand(Holder(L"App\\b.dll.uOLD17", ShareRead, 60000).Arguments,
                                     s.Root()),
                          s.Root());
  ASSERT_TRUE(WaitForFile(s.Path(L"holder.exe.log"), 20000));
  const std::wstring report = s.Path(L"run.txt");
  WriteBytes(s.Path(L"queue.txt"), WideToUtf8(report) + "|6|report\r\n");
  TProcess updater = s.StartUpdater(Expand(NoRestart, s.Root()));
  // Let go once the sweep has begun: its first move back of the aside is
  // refused, a later one is not.
  for (int i = 0; i < 2000 && ReadBytes(report).find("sweep: ") == std::string::npos; ++i) Sleep(10);
  Sleep(100);
  TScenario::Stop(s.Path(L"holder.exe"));
  EXPECT_EQ(updater.Wait(90000), 0u);
  EXPECT_EQ(holder.Wait(20000), 0u);
  EXPECT_EQ(ReadBytes(s.Path(L"App\\b.dll")), "new b");
  EXPECT_EQ(Attributes(s.Path(L"App\\b.dll")), Archive);
  EXPECT_TRUE(Matching(s, L"App\\b.dll.u*").empty());
  EXPECT_EQ(ResultLine(ReadBytes(report)), "result: ok");
}

TEST(FaultScenarios, TheStagedMainProgramOnAnotherDrive) {
  // E: is a second drive of the prefix on another Linux file system (the
  // Makefile maps it): Wine, like Windows, cannot move a file across it
  // without copying, so the installed main program stays.
  const std::wstring drive = L"E:\\velmor-fault-rows";
  CreateDirectoryW(drive.c_str(), nullptr);
  ASSERT_NE(Attributes(drive), INVALID_FILE_ATTRIBUTES) << "no drive E: in the prefix";
  WriteBytes(drive + L"\\main.exe.uTMP", "new main");
  RunRow({.Name = "staged_main_program_on_another_drive",
          .Files = {{L"App\\main.exe", "old main"}},
          .Queue = WideToUtf8(drive) + "\\main.exe|0|mainexe\r\n",
          .Arguments = NoRestart,
          .After = {{L"App\\main.exe", "old main"}}});
  EXPECT_EQ(ReadBytes(drive + L"\\main.exe.uTMP"), "new main");
  DeleteFileW((drive + L"\\main.exe.uTMP").c_str());
}

std::vector<TRow> ComingBackRows() {
  const TFile tool = {L"lib\\tool.exe", "@standin_main"};
  const TFile respawner = {L"respawner.exe", "@respawner"};
  auto watchdog = [](int restarts) {
    return TProgram{L"respawner.exe", L"\"%R%\\lib\\tool.exe\" " + std::to_wstring(restarts),
                    L"lib\\tool.exe.log"};
  };
  return {
      // Killed until gone and replaced before the watchdog's next start,
      // which then starts the new version.
      {.Name = "killexe_of_a_program_that_comes_back",
       .Files = {tool, respawner, {L"lib\\tool.exe.uTMP", "@standin_main+"}},
       .Programs = {watchdog(1)},
       .Queue = "%R%\\lib\\tool.exe|3|killexe\r\n",
       .Arguments = NoRestart,
       .After = {{L"lib\\tool.exe", "@standin_main+", Archive}, {L"lib\\tool.exe.uTMP", Missing}},
       .Logs = {{L"lib\\tool.exe", {}, 2}}},
      // Killed until none is left; the watchdog starts it again afterwards.
      {.Name = "onlykillexe_of_a_program_that_comes_back",
       .Files = {tool, respawner},
       .Programs = {watchdog(5)},
       .Queue = "%R%\\lib\\tool.exe|5|onlykillexe\r\n",
       .Arguments = NoRestart,
       .Logs = {{L"lib\\tool.exe", {}, 2}},
       .bStillRunning = {true}},
      // Four kills over five seconds; a program that comes back a fifth
      // time outlives the process killer.
      {.Name = "process_killer_and_a_program_that_comes_back_often",
       .Files = {tool, respawner},
       .Programs = {watchdog(10)},
       .Arguments = L"SpecifyKiller tool.exe",
       .Logs = {{L"lib\\tool.exe", {}, 5}},
       .bStillRunning = {true}},
  };
}

class ProgramsThatComeBack : public TRowTest {};
TEST_P(ProgramsThatComeBack, AreStoppedAsTheirLineSays) { RunRow(GetParam()); }
INSTANTIATE_TEST_SUITE_P(FaultScenarios, ProgramsThatComeBack,
                         ::testing::ValuesIn(ComingBackRows()), RowName);

TEST(FaultScenarios, InstallersThatMisbehave) {
  const std::string withMain = "\" \"%R%\\App\\main.exe\"";
  const TRow rows[] = {
      // It removes its own file: the wait ends, the deletion finds nothing.
      {.Name = "installer_deletes_itself",
       .Files = {{L"lib\\setup.exe.uTMP", "@standin_installer"},
                 {L"lib\\setup.exe.selfdelete", ""},
                 {L"lib\\next.dll.uTMP", "next"}},
       .Queue = "%R%\\lib\\setup.exe|2|setup\r\n%R%\\lib\\next.dll\r\n",
       .Arguments = NoRestart,
       .After = {{L"lib\\setup.exe", Missing}, {L"lib\\next.dll", "next"}},
       .Logs = {{L"lib\\setup.exe", {"\"%R%\\lib\\setup.exe" + withMain, "done"}}}},
      // It runs for three seconds: the next line starts only after its end.
      {.Name = "installer_runs_a_while",
       .Files = {{L"lib\\setup.exe.uTMP", "@standin_installer"},
                 {L"lib\\setup.exe.ms", "3000"},
                 {L"lib\\next.exe.uTMP", "@standin_installer"},
                 {L"lib\\next.exe.ms", "0"}},
       .Queue = "%R%\\lib\\setup.exe|2|nodelete\r\n%R%\\lib\\next.exe|2|nodelete\r\n",
       .Arguments = NoRestart,
       .After = {{L"lib\\setup.exe", "@standin_installer"}},
       .Logs = {{L"lib\\setup.exe", {"\"%R%\\lib\\setup.exe" + withMain, "done"}},
                {L"lib\\next.exe", {"\"%R%\\lib\\next.exe" + withMain, "done"}}}},
      // It cannot start (not a program; no file at all): the wait returns at
      // once and the run goes on.
      {.Name = "installer_cannot_start",
       .Files = {{L"lib\\setup.exe.uTMP", "not a program"}, {L"lib\\next.dll.uTMP", "next"}},
       .Queue = "%R%\\lib\\setup.exe|2|setup\r\n%R%\\lib\\nothing.exe|2|nodelete\r\n%R%\\lib\\next."
                "dll\r\n",
       .Arguments = NoRestart,
       .After = {{L"lib\\setup.exe", Missing},
                 {L"lib\\nothing.exe", Missing},
                 {L"lib\\next.dll", "next"}}},
  };
  for (const TRow& row : rows) RunRow(row);
}

std::string RandomLines(size_t size) {
  std::mt19937 random(7);
  std::string noise(size, '\0');
  for (char& c : noise) {
    c = static_cast<char>(random());
    if (c == '|') c = '!';  // no bars: every noise line is a plain replacement of nothing
  }
  for (size_t i = 0; i < noise.size(); i += 61) noise.replace(i, 2, "\r\n");
  return noise + "\r\n";
}

std::string ManyLines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "%R%\\lib\\none" + std::to_string(i) + ".dll\r\n";
  return lines;
}

std::vector<TRow> OddQueueRows() {
  // Finish mode 0: a row that reaches the completion starts the main
  // program; a left-over staged file of the main directory shows whether
  // the sweep ran, lib\a.dll whether the queue's line did.
  const TFile main = {L"App\\main.exe", "@standin_main"};
  const TFile leftOver = {L"App\\left.dll.uTMP", "left"};
  const TFile staged = {L"lib\\a.dll.uTMP", "new a"};
  const std::wstring restart = L"\"%R%\\App\\main.exe\" 0 \"%R%\\queue.txt\"";
  const std::string line = "%R%\\lib\\a.dll\r\n";
  const TExpected swept = {L"App\\left.dll", "left", Archive};
  const TExpected notSwept = {L"App\\left.dll.uTMP", "left"};
  const TExpected replaced = {L"lib\\a.dll", "new a", Archive};
  const TExpected notReplaced = {L"lib\\a.dll.uTMP", "new a"};
  const TLog relaunched = {L"App\\main.exe", {}, 1};
  const TLog notRelaunched = {L"App\\main.exe", {}, 0};
  return {
      {.Name = "queue_locked",
       .Files = {main, leftOver, staged, {L"queue.txt", line}, HolderImage},
       .Programs = {Holder(L"queue.txt", ShareNone, 30000)},
       .Arguments = restart,
       .After = {notSwept, notReplaced},
       .Logs = {notRelaunched}},
      {.Name = "queue_empty",
       .Files = {main, leftOver, staged, {L"queue.txt", ""}},
       .Arguments = restart,
       .After = {notSwept, notReplaced},
       .Logs = {notRelaunched}},
      {.Name = "queue_path_does_not_exist",
       .Files = {main, leftOver, staged},
       .Arguments = L"\"%R%\\App\\main.exe\" 0 \"%R%\\nothing\\queue.txt\"",
       .After = {notSwept, notReplaced},
       .Logs = {notRelaunched}},
      // No CR LF: no line runs, but the completion does.
      {.Name = "queue_lf_only",
       .Files = {main, leftOver, staged},
       .Queue = "%R%\\lib\\a.dll\n%R%\\lib\\a.dll\n",
       .Arguments = restart,
       .After = {swept, notReplaced},
       .Logs = {relaunched}},
      // The mark's bytes become part of the first path, which names nothing.
      {.Name = "queue_with_a_byte_order_mark",
       .Files = {main, leftOver, staged, {L"lib\\b.dll.uTMP", "new b"}},
       .Queue = "\xEF\xBB\xBF" + line + "%R%\\lib\\b.dll\r\n",
       .Arguments = restart,
       .After = {swept, notReplaced, {L"lib\\b.dll", "new b", Archive}},
       .Logs = {relaunched}},
      {.Name = "queue_of_100000_lines",
       .Files = {main, leftOver, staged},
       .Queue = ManyLines(99999) + line,
       .Arguments = restart,
       .After = {swept, replaced},
       .Logs = {relaunched}},
      {.Name = "queue_with_a_1_MB_line",
       .Files = {main, leftOver, staged},
       .Queue = std::string(1 << 20, 'x') + "\r\n" + line,
       .Arguments = restart,
       .After = {swept, replaced},
       .Logs = {relaunched}},
      {.Name = "queue_of_random_bytes",
       .Files = {main, leftOver, staged},
       .Queue = RandomLines(1 << 16) + line,
       .Arguments = restart,
       .After = {swept, replaced},
       .Logs = {relaunched}},
  };
}

class QueueFilesThatAreLockedOddOrHuge : public TRowTest {};
TEST_P(QueueFilesThatAreLockedOddOrHuge, EndTheRunNormally) { RunRow(GetParam()); }
INSTANTIATE_TEST_SUITE_P(FaultScenarios, QueueFilesThatAreLockedOddOrHuge,
                         ::testing::ValuesIn(OddQueueRows()), RowName);

TEST(FaultScenarios, MainProgramPathsOfEveryShape) {
  // The main program runs: the updater waits for it, sweeps its directory
  // and starts it again with the relaunch arguments.
  struct TShape {
    const char* Name;
    std::wstring Directory;  // of the main program, under the row's directory
    std::wstring Given;      // the path as the command line gives it
    std::string Relaunched;  // its logged command line, empty when it cannot start
  } shapes[] = {
      {"main_path_with_spaces", L"My App\\Sub Dir", L"%R%\\My App\\Sub Dir\\main.exe",
       "\"%R%\\My App\\Sub Dir\\main.exe\" --fresh 0"},
      // Everything after the first plus sign is relaunch text, the path's tail included.
      {"main_path_with_a_plus", L"A+B", L"%R%\\A+B\\main.exe",
       "\"%R%\\A+B\\main.exe\" B\\main.exe +--fresh 0"},
      {"main_path_in_another_letter_case", L"App", L"%R%\\APP\\MAIN.EXE",
       "\"%R%\\APP\\MAIN.EXE\" --fresh 0"},
      // Not in the ANSI code page: waited for and swept, but it cannot be started.
      {"main_path_outside_the_code_page",
       L"\u041F\u0440\u0438\u043B\u043E\u0436\u0435\u043D\u0438\u0435",
       L"%R%\\\u041F\u0440\u0438\u043B\u043E\u0436\u0435\u043D\u0438\u0435\\main.exe", ""},
  };
  BOOL bLacksCyrillic = FALSE;
  char ansi[64];
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, shapes[3].Directory.c_str(), -1, ansi,
                      sizeof ansi, nullptr, &bLacksCyrillic);
  ASSERT_TRUE(bLacksCyrillic) << "the last row needs an ANSI code page without Cyrillic, not "
                              << GetACP();
  for (const TShape& shape : shapes) {
    const std::wstring& dir = shape.Directory;
    TRow row = {
        .Name = shape.Name,
        .Files = {{dir + L"\\main.exe", "@standin_main"}, {dir + L"\\left.dll.uTMP", "left"}},
        .Programs = {{dir + L"\\main.exe", L""}},
        .Queue = "\r\n",
        .Arguments = L"\"" + shape.Given + L"\" \"+--fresh 0\" \"%R%\\queue.txt\"",
        .StopWhileWaiting = dir + L"\\main.exe",
        .After = {{dir + L"\\left.dll", "left", Archive}, {dir + L"\\left.dll.uTMP", Missing}},
    };
    if (shape.Relaunched.empty())
      row.Logs = {{dir + L"\\main.exe", {}, 1}};
    else
      row.Logs = {
          {dir + L"\\main.exe", {"\"%R%\\" + WideToUtf8(dir) + "\\main.exe\" ", shape.Relaunched}}};
    RunRow(row);
  }
}

// The user's desktop of the prefix, where the keep-links step searches.
std::wstring UserDesktop() {
  wchar_t path[MAX_PATH] = {};
  SHGetSpecialFolderPathW(nullptr, path, CSIDL_DESKTOPDIRECTORY, FALSE);
  return path;
}

// A shortcut's target as the shell reads it (link_tool's first line).
std::string LinkTarget(const std::wstring& link, const std::wstring& scratch) {
  Start(L"\"" + HelperPath(L"link_tool") + L"\" show \"" + link + L"\" \"" + scratch + L"\"", L"")
      .Wait(20000);
  const std::string lines = ReadBytes(scratch);
  return lines.substr(0, lines.find('\n'));
}

void RemoveDesktopEntries(const std::wstring& desktop, const std::wstring& prefix) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((desktop + L"\\" + prefix + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring path = desktop + L"\\" + found.cFileName;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      DeleteFileW((path + L"\\inside.txt").c_str());
      RemoveDirectoryW(path.c_str());
    } else {
      DeleteFileW(path.c_str());
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

struct TDesktopCase {
  const char* Name;
  bool bKeeplinkFirst;
};

// One test per case: each of them takes long, and so they land in different shards.
class DesktopsWithBrokenShortcutsDirectoriesAndFiveHundredLinks
    : public ::testing::TestWithParam<TDesktopCase> {};

TEST_P(DesktopsWithBrokenShortcutsDirectoriesAndFiveHundredLinks, AreRetargeted) {
  // 500 shortcuts to the main program beside .lnk files that are not
  // shortcuts and a directory named like one: the broken ones are skipped
  // and stay as they were, every real one is retargeted, and pointed back
  // when the keep-links line is the queue's first.
  constexpr int Links = 500;
  const std::wstring desktop = UserDesktop(), prefix = L"Velmor fault ";
  ASSERT_FALSE(desktop.empty());
  const TDesktopCase& c = GetParam();
  RemoveDesktopEntries(desktop, prefix);
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring root = std::wstring(temp) + L"velmor-scenarios\\" + Utf8ToWide(c.Name);
  const std::wstring main = root + L"\\App\\main.exe",
                     scratch = std::wstring(temp) + L"velmor-link.txt";
  const std::wstring first = desktop + L"\\" + prefix + L"0.lnk";
  ASSERT_EQ(Start(L"\"" + HelperPath(L"link_tool") + L"\" create \"" + first + L"\" \"" + main +
                      L"\" \"\" \"\"",
                  L"")
                .Wait(20000),
            0u);
  for (int i = 1; i < Links; ++i)
    CopyFileW(first.c_str(), (desktop + L"\\" + prefix + std::to_wstring(i) + L".lnk").c_str(),
              FALSE);
  WriteBytes(desktop + L"\\" + prefix + L"broken.lnk", "not a shortcut");
  WriteBytes(desktop + L"\\" + prefix + L"empty.lnk", "");
  CreateDirectoryW((desktop + L"\\" + prefix + L"folder.lnk").c_str(), nullptr);
  WriteBytes(desktop + L"\\" + prefix + L"folder.lnk\\inside.txt", "inside");

  const std::string keeplink = "%R%\\App\\main.exe|0|mainexe|keeplink|norestart\r\n";
  RunRow({.Name = c.Name,
          .Files = {{L"App\\main.exe", "old main"},
                    {L"App\\main.exe.uTMP", "new main"},
                    {L"App\\core.dll.uTMP", "new core"}},
          .Queue = c.bKeeplinkFirst ? keeplink + "%R%\\App\\core.dll\r\n"
                                    : "%R%\\App\\core.dll\r\n" + keeplink,
          .Arguments = NoRestart,
          .After = {{L"App\\main.exe", "new main", Archive},
                    {L"App\\core.dll", "new core", Archive}}});

  // Read through the shell here and there; in every file, the target path
  // the shell stores in it (ANSI, NUL-ended) shows where it points.
  const std::wstring expected = main, other = UpdaterPath();
  std::vector<int> wrong;
  for (int i = 0; i < Links; ++i) {
    const std::wstring link = desktop + L"\\" + prefix + std::to_wstring(i) + L".lnk";
    const std::string bytes = ReadBytes(link);
    if (bytes.find(WideToUtf8(expected) + '\0') == std::string::npos ||
        bytes.find(WideToUtf8(other) + '\0') != std::string::npos)
      wrong.push_back(i);
    if (i % 125 == 0 || i == Links - 1) {
      EXPECT_EQ(LinkTarget(link, scratch), WideToUtf8(expected)) << i;
    }
  }
  EXPECT_EQ(wrong, std::vector<int>{});
  EXPECT_EQ(ReadBytes(desktop + L"\\" + prefix + L"broken.lnk"), "not a shortcut");
  EXPECT_TRUE(Exists(desktop + L"\\" + prefix + L"empty.lnk"));
  EXPECT_EQ(ReadBytes(desktop + L"\\" + prefix + L"folder.lnk\\inside.txt"), "inside");
  RemoveDesktopEntries(desktop, prefix);
}

INSTANTIATE_TEST_SUITE_P(FaultScenarios, DesktopsWithBrokenShortcutsDirectoriesAndFiveHundredLinks,
                         ::testing::Values(TDesktopCase{"desktop_keeplink_first_restores", true},
                                           TDesktopCase{"desktop_keeplink_later_restores", false}),
                         [](const ::testing::TestParamInfo<TDesktopCase>& info) {
                           return std::string(info.param.Name);
                         });

}  // namespace
}  // namespace velmor::wine
