// One machine's life: built on the fake Windows, the updater started with its
// faults, a second start after a cut, and the end state held against the
// invariants. The world plays the other programs: the application that
// exits, tools that come back after a kill, holders of files, installers.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "app/program.h"
#include "app/run_state.h"
#include "platform/text.h"
#include "tests/fake/fake_platform.h"
#include "tests/fleet/fleet.h"
#include "tests/native/archive_fixtures.h"
#include "tests/native/archive_zip_builder.h"

namespace velmor::fleet {

namespace {

using fake::TFakePlatform;
using fake::TFakeShortcut;

// Thrown from the fake where the updater is killed, and where a start has
// gone on for longer than any run may; neither is an error type, so that
// nothing in the program catches it.
bool bCallNamesAllowed = true;  // AllowCallNamesOnly's

struct TKilled {};
struct TRunaway {};
// Some 150 times the operations of the longest run the generator makes.
constexpr uint64_t OperationBound = 50000;
// The end of the call a wait for a file's release probes it with.
constexpr std::string_view WaitProbe = ", GENERIC_WRITE, FILE_SHARE_WRITE, OPEN_EXISTING)";
// The call a wait for a file's release begins with.
constexpr std::string_view WaitStart = "SetThreadPriority(-2)";
// A wait's probes are at most this many operations apart (its look at the
// process list between them included).
constexpr uint64_t WaitWindow = 64;

const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = {
      "destination-kept",  // it holds its old bytes or its new bytes, never neither or other
      "staged-kept",       // in place or still staged
      "nothing-left-behind",
      "shortcuts-restored",
      "report-truth",
      "no-less-than-uncut",
      "all-or-nothing",  // with its line: the files wholly old or wholly new
      "run-ends",
  };
  return names;
}

std::u16string Upper(std::u16string text) {
  for (char16_t& c : text)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return text;
}

bool IsRelease(const std::string& call) {
  for (const char* release : {"CloseHandle", "FindClose", "ShellLink.Release", "CoTaskMemFree",
                              "OleUninitialize", "ReleaseMutex"})
    if (call.starts_with(release)) return true;
  return false;
}

std::string_view CallName(const std::string& call) {
  return std::string_view(call).substr(0, call.find('('));
}

// The errors each call can give, as the contract table has them; the fault
// asks for one and gets the nearest the call knows.
uint32_t ErrorFor(std::string_view name, uint32_t wanted) {
  constexpr uint32_t Sharing = 32, Denied = 5, Full = 112, NoPath = 3;
  if (name == "ReadFile") return wanted == Sharing ? 33 : Denied;  // a locked range
  if (name == "WriteFile") return wanted == Full ? Full : 33;
  // A path goes missing only for the calls that make or move a name.
  const bool bNames = name == "CreateFileW" || name == "CopyFileW" || name == "MoveFileExW" ||
                      name == "MoveFileW" || name == "CreateDirectoryW";
  if (wanted == NoPath) return bNames ? NoPath : Denied;
  if (wanted == Full)
    return name == "CreateFileW" || name == "CopyFileW" || name == "CreateDirectoryW" ? Full
                                                                                      : Denied;
  return name == "CreateDirectoryW" ? Denied : wanted;
}

bool IsFallible(std::string_view name) {
  // Asked of every operation: a scan that compares lengths first beats a tree.
  static constexpr std::string_view names[] = {
      "CreateFileW",      "ReadFile",           "WriteFile",     "MoveFileExW",
      "MoveFileW",        "CopyFileW",          "DeleteFileW",   "RemoveDirectoryW",
      "CreateDirectoryW", "SetFileAttributesW", "ShellLink.Save"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

TFakeShortcut ShortcutOf(const TShortcutCase& link) {
  TFakeShortcut shortcut;
  shortcut.Path = link.Target;
  if (link.Properties >= 1) {
    shortcut.WorkingDirectory = u"C:\\App\\";
    shortcut.Arguments = u"-profile \"two words\"";
    shortcut.Hotkey = 0x0641;
  }
  if (link.Properties >= 2) {
    shortcut.IconLocation = u"C:\\App\\icons.dll";
    shortcut.IconIndex = 3;
    shortcut.Description = u"Start the main program";
    shortcut.ShowCmd = 7;
  }
  return shortcut;
}

bool SameShortcut(const TFakeShortcut& a, const TFakeShortcut& b) {
  return a.Path == b.Path && a.WorkingDirectory == b.WorkingDirectory &&
         a.IconLocation == b.IconLocation && a.Arguments == b.Arguments &&
         a.Description == b.Description && a.IconIndex == b.IconIndex && a.ShowCmd == b.ShowCmd &&
         a.Hotkey == b.Hotkey;
}

// An archive that an archiver made, one of tests/fixtures/archive.
constexpr std::string_view FixturePrefix = "fixture:";

// The entries of a "zip:name=data;name=data" case, as name and data.
std::vector<std::pair<std::string, std::string>> ArchiveCase(const std::string& content) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (std::size_t start = 4; start < content.size();) {
    std::size_t end = content.find(';', start);
    if (end == std::string::npos) end = content.size();
    const std::string entry = content.substr(start, end - start);
    const std::size_t equals = entry.find('=');
    entries.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    start = end + 1;
  }
  return entries;
}

// The bytes a file case stands for; each archive is built once.
const std::string& Bytes(const std::string& content) {
  if (content.starts_with(FixturePrefix)) {
    static std::map<std::string, std::string> fixtures;
    std::string& fixture = fixtures[content];
    if (fixture.empty()) fixture = test::ArchiveFixture(content.substr(FixturePrefix.size()));
    return fixture;
  }
  if (!content.starts_with("zip:")) return content;
  static std::map<std::string, std::string> archives;
  std::string& archive = archives[content];
  if (!archive.empty()) return archive;
  std::vector<test::TTestEntry> entries;
  for (const auto& [name, data] : ArchiveCase(content)) entries.push_back({name, data});
  return archive = test::BuildZip(entries);
}

// A file a staged archive holds: its name, and its bytes or only its size;
// or a directory it holds.
struct TZipEntry {
  std::u16string Name;
  std::optional<std::string> Bytes;
  std::size_t Size = 0;
  bool bDirectory = false;
};

std::vector<TZipEntry> ZipEntries(const std::string& content) {
  // Every committed fixture holds the same tree.
  if (content.starts_with(FixturePrefix))
    return {{u"readme.txt", {}, 920},
            {u"docs\\a.txt", {}, 2048},
            {u"docs\\deep\\data.bin", {}, 20000},
            {u"docs\\deep\\empty.txt", {}, 0}};
  std::vector<TZipEntry> entries;
  if (!content.starts_with("zip:")) return entries;
  for (const auto& [stored, data] : ArchiveCase(content)) {
    std::u16string name = FromUtf8(stored);
    std::replace(name.begin(), name.end(), u'/', u'\\');
    if (name.ends_with(u'\\'))
      entries.push_back({name.substr(0, name.size() - 1), {}, 0, true});
    else
      entries.push_back({name, data, data.size()});
  }
  return entries;
}

struct TLife {
  std::size_t Case = 0;  // in TCase::Processes; npos for a started program
  int Lifetime = -1;
  int ComeBacks = 0;
  THandleValue Held = 0;
  const TInstallerCase* Installer = nullptr;
};
constexpr std::size_t Started = static_cast<std::size_t>(-1);

class TWorld {
 public:
  explicit TWorld(const TCase& machine, bool bFaults) : Machine(machine) {
#ifdef __GLIBC__
    // Every machine's extractions take and free the archive engine's large
    // buffers: kept in the heap, not mapped and unmapped each time.
    static const bool bTuned =
        mallopt(M_MMAP_THRESHOLD, 64 << 20) && mallopt(M_TRIM_THRESHOLD, 256 << 20);
    (void)bTuned;
#endif
    Os.bKeepCalls = false;
    Os.AnsiCodePage = machine.CodePage;
    Os.TickStep = 5;  // each look at the clock costs a little time
    Os.AddDirectory(Os.UserDesktop);
    Os.AddDirectory(Os.CommonDesktop);
    Os.AddDirectory(u"C:\\ProgramData\\App");
    Os.AddDirectory(Os.TempPath.substr(0, Os.TempPath.size() - 1));
    for (const TFileCase& file : machine.Files) {
      if (file.bDirectory)
        Os.AddDirectory(file.Path, file.Attributes);
      else
        Os.AddFile(file.Path, Bytes(file.Content), file.Attributes);
    }
    for (const TShortcutCase& link : machine.Shortcuts) Os.AddShortcut(link.Path, ShortcutOf(link));
    WriteQueue();
    for (std::size_t i = 0; i < machine.Processes.size(); ++i) StartCase(i);
    if (bFaults) Faults = machine.Faults;
    if (bFaults && IsUnseenAfterACut()) Before = VisibleState();
    Os.OnCall = [this](const std::string& call) { OnCall(call); };
    Os.FailCall = [this](const std::string& call) { return FailCall(call); };
    Os.OnSleep = [this](uint32_t) { Tick(); };
    Os.OnWinExec = [this](const std::string& line, uint32_t) { return OnWinExec(line); };
  }

  // The whole story: the first start, and after a cut the next one; the
  // end state is judged once the other programs have run out their time.
  void Live() {
    Story();
    // A run that ended and still left its next-logon entry (an old file it
    // could not put back) is finished by the machine's next logon.
    if (!bRunaway && !bLastKilled && HasLogonEntry()) Logon();
    Settle();
  }

  void Story() {
    const bool bCut = Start(ArgumentsLine(), true);
    if (!bCut || bRunaway) return;
    bCutBeforeAnyChange = IsUnseenAfterACut() && !HasRecord() && InstallerStarts.empty() &&
                          !bProgramKilled && VisibleState() == Before;
    AfterKill();
    switch (Machine.Next) {
      case nsNone: break;
      case nsArguments: Start(ArgumentsLine(), false); break;
      case nsNoArguments: Start(u"\"" + Os.ModuleFileName + u"\"", false); break;
      case nsNextLogon:
        Logon();
        // Then the user starts the application from its desktop shortcut.
        Start(u"\"" + Os.ModuleFileName + u"\"", false);
        break;
      case nsStagedAgain:
        StageAgain();
        Start(ArgumentsLine(), false);
        break;
    }
  }

  // What the application and its user can see of the machine: every file
  // and directory but the program's own state, with its bytes, attributes
  // and shortcut.
  std::map<std::u16string, std::string> VisibleState() const {
    const std::u16string common = Upper(Os.CommonAppData + u"\\VelmorUpdater");
    const std::u16string local = Upper(Os.LocalAppData + u"\\VelmorUpdater");
    std::map<std::u16string, std::string> state;
    for (const std::u16string& path : Os.AllPaths()) {
      const std::u16string key = Upper(path);
      if (key.starts_with(common) || key.starts_with(local)) continue;
      std::string& seen = state[key];
      seen = Os.Content(path) + '\0' + std::to_string(Os.Attributes(path));
      if (const auto link = Os.Shortcut(path))
        seen += ToUtf8(u'\0' + link->Path + u'\0' + link->WorkingDirectory + u'\0' +
                       link->IconLocation + u'\0' + link->Arguments + u'\0' +
                       link->Description) +
                '\0' + std::to_string(link->IconIndex) + ' ' + std::to_string(link->ShowCmd) +
                ' ' + std::to_string(link->Hotkey);
    }
    return state;
  }

  // A record in either state directory.
  bool HasRecord() const {
    const std::vector<std::u16string> paths = Os.AllPaths();
    return std::any_of(paths.begin(), paths.end(), [this](const std::u16string& path) {
      const std::u16string key = Upper(path);
      return key.ends_with(u".RUN") &&
             (key.starts_with(Upper(Os.CommonAppData + u"\\VelmorUpdater\\")) ||
              key.starts_with(Upper(Os.LocalAppData + u"\\VelmorUpdater\\")));
    });
  }

  // A start without arguments and the next logon know a cut run by its
  // record alone: one cut before its record exists is finished only by the
  // next run of its queue. That is sound only while the cut run has changed
  // nothing the application can see (no file moved, made or removed, no
  // shortcut retargeted, no installer started, no program killed): the
  // application is then whole and old, its update still staged. Such a
  // machine is accepted exactly in that state.
  bool IsUnseenAfterACut() const {
    return Machine.Next == nsNoArguments || Machine.Next == nsNextLogon;
  }
  bool IsLeftAsBeforeACutThatChangedNothing() const {
    return bCutBeforeAnyChange && VisibleState() == Before;
  }

  // Whether a program on the machine keeps path from being opened for
  // writing: one that holds it open, or one running from it.
  bool HeldByAProgram(const std::u16string& path) const {
    for (const auto& [id, life] : Lives)
      if (life.Held != 0 && Upper(Machine.Processes[life.Case].Held) == Upper(path)) return true;
    return std::any_of(Os.Processes.begin(), Os.Processes.end(), [&](const auto& process) {
      return Upper(process.ImagePath) == Upper(path);
    });
  }

  TFakePlatform Os;
  const TCase& Machine;
  // The operations of the first start, and its calls that can fail, when
  // asked for.
  struct TRecording {
    std::vector<std::string> Operations, Fallible;
  }* Recorded = nullptr;
  bool bRunaway = false;
  // The file a start that ran away was waiting for, in its wait's probe;
  // empty when it was doing something else (a wait that had just ended).
  std::u16string WaitingFor;
  bool bLastStartWasUpdate = false;
  bool bLastKilled = false;
  // The first start was cut before its record existed and had changed
  // nothing the application can see; Before is that state.
  bool bCutBeforeAnyChange = false;
  std::map<std::u16string, std::string> Before;
  bool bProgramKilled = false;  // a program of the machine, by the updater
  // The last start moved a file back onto its staged name: an undo.
  bool bUndid = false;
  uint64_t FirstOperations = 0, FirstFallible = 0;
  // The bytes each installer had when it was started, by its upper-case path.
  std::map<std::u16string, std::vector<std::string>> InstallerStarts;

 private:
  std::u16string ArgumentsLine() const {
    return u"\"" + Os.ModuleFileName + u"\" \"" + Machine.MainProgram + u"\" " +
           std::u16string(1, static_cast<char16_t>(Machine.FinishDigit));
  }

  void WriteQueue() {
    std::string queue;
    for (const TLineCase& line : Machine.Lines) queue += line.Bytes + "\r\n";
    Os.AddFile(Os.TempPath + u"VelmorQueue.txt", queue);
  }

  bool HasLogonEntry() const {
    return std::any_of(Os.Registry.begin(), Os.Registry.end(), [](const auto& entry) {
      return Upper(entry.first).find(u"\\RUNONCE\\") != std::u16string::npos;
    });
  }

  // Returns whether the updater was killed.
  bool Start(const std::u16string& commandLine, bool bFirst) {
    if (bTrace) std::fprintf(stderr, "start: %s\n", ToUtf8(commandLine).c_str());
    ResetRunState();
    Os.CommandLine = commandLine;
    Os.OleInitializeCount = 0;
    // Besides the calls OnCall reads in full (TerminateProcess, MoveFileW),
    // which the fake always writes out, only a recording, a trace and a
    // fault tied to a call read more of a call than its name.
    Os.bCallNamesOnly = bCallNamesAllowed && !bTrace && Recorded == nullptr &&
                        std::all_of(Faults.begin(), Faults.end(),
                                    [](const TFault& fault) { return fault.Call.empty(); });
    Operations = Fallible = OtherOperations = WaitOperations = 0;
    bInWait = false;
    bUndid = false;
    bArmed = bFirst;
    bool bKilled = false;
    try {
      RunProgram();
    } catch (const TKilled&) {
      Os.EndProcess();  // its handles close, and its state goes
      ResetRunState();
      bKilled = true;
    } catch (const TRunaway&) {
      bRunaway = true;
    }
    bArmed = false;
    if (bFirst) {
      FirstOperations = Operations;
      FirstFallible = Fallible;
    }
    bLastStartWasUpdate = commandLine != u"\"" + Os.ModuleFileName + u"\"";
    bLastKilled = bKilled;
    ResetRunState();
    return bKilled;
  }

  void OnCall(const std::string& call) {
    if (bWorldActs) return;
    if (bTrace)
      std::fprintf(stderr, "  %llu %s\n", static_cast<unsigned long long>(Operations + 1),
                   call.c_str());
    // A wait for a file's release lowers the thread's priority while it
    // lasts and sets it back as it ends.
    if (call.starts_with("SetThreadPriority")) {
      LastProbe.clear();
      bInWait = call == WaitStart;
      WaitOperations = 0;
    }
    if (call.starts_with("CreateFileW(") && call.ends_with(WaitProbe)) {
      LastProbe = FromUtf8(call.substr(12, call.size() - 12 - WaitProbe.size()));
      LastProbeAt = Operations;
    }
    ++Operations;
    // Each wait counts against the bound on its own, the start's other
    // operations together: a wait that another program keeps going is the
    // run's by design, and the work after it is bounded as any other.
    const uint64_t counted = bInWait ? ++WaitOperations : ++OtherOperations;
    // The calls near the bound are written out in full: a start that runs
    // away shows what it waits for.
    if (counted == OperationBound - WaitWindow) Os.bCallNamesOnly = false;
    if (counted > OperationBound && !IsRelease(call)) {
      // Still in a wait for a file when the bound came: the file it waits for.
      if (bInWait && Operations - LastProbeAt <= WaitWindow) WaitingFor = LastProbe;
      throw TRunaway{};
    }
    if (call.starts_with("TerminateProcess(")) Terminated(call);
    if (call.starts_with("MoveFileW(") && call.ends_with(".uTMP)")) {
      const std::size_t comma = call.find(", ");
      bUndid = bUndid || call.substr(10, comma - 10) + ".uTMP)" == call.substr(comma + 2);
    }
    if (!bArmed) return;
    if (Recorded != nullptr) Recorded->Operations.push_back(call);
    for (std::size_t i = 0; i < Faults.size(); ++i) {
      const TFault& fault = Faults[i];
      if (fault.Kind != fkKill || bKillDone || IsRelease(call)) continue;
      const bool bDue =
          fault.Call.empty() ? Operations >= fault.At : call == fault.Call && ++Seen[i] == fault.At;
      if (!bDue) continue;
      bKillDone = true;
      bKillInstallers = fault.bWithInstallers;
      throw TKilled{};
    }
  }

  uint32_t FailCall(const std::string& call) {
    if (bWorldActs) return 0;
    const std::string_view name = CallName(call);
    if (!IsFallible(name)) return 0;
    ++Fallible;
    if (!bArmed) return 0;
    if (Recorded != nullptr) Recorded->Fallible.push_back(call);
    for (std::size_t i = 0; i < Faults.size(); ++i) {
      const TFault& fault = Faults[i];
      if (fault.Kind != fkFail) continue;
      if (!(fault.Call.empty() ? fault.At == Fallible : call == fault.Call && ++Seen[i] == fault.At))
        continue;
      if (bTrace) std::fprintf(stderr, "    fails with error %u\n", fault.Error);
      return ErrorFor(name, fault.Error);
    }
    return 0;
  }

  void StartCase(std::size_t index) {
    const TProcessCase& process = Machine.Processes[index];
    // No program runs from a file that is not there; a holder's own image
    // lies outside the application and is not modelled.
    if (!Os.Exists(process.Image) && process.Held.empty()) return;
    const uint32_t id = Os.StartProcess(process.Image, process.bTerminable);
    TLife& life = Lives[id];
    life.Case = index;
    life.Lifetime = process.Lifetime;
    life.ComeBacks = process.ComeBacks;
    if (!process.Held.empty() && Os.Exists(process.Held))
      life.Held = Os.HoldOpen(process.Held, process.Access, process.Share);
  }

  // A process ends: its handles close, and a tool that comes back is due.
  void End(uint32_t id, bool bKilled) {
    auto life = Lives.find(id);
    if (life == Lives.end()) return;
    if (life->second.Held != 0) Os.CloseHeld(life->second.Held);
    std::erase_if(Os.Processes, [&](const fake::TFakeProcess& p) { return p.Id == id; });
    if (bKilled && life->second.Case != Started && life->second.ComeBacks > 0)
      ComingBack.push_back({life->second.Case, life->second.ComeBacks - 1});
    if (!bKilled && life->second.Installer != nullptr &&
        life->second.Installer->Kind == ikDeletesItself) {
      bWorldActs = true;
      Os.SetFileAttributesW(life->second.Installer->Image, 0x80);
      Os.DeleteFileW(life->second.Installer->Image);
      bWorldActs = false;
    }
    Lives.erase(life);
  }

  void Terminated(const std::string& call) {
    const uint32_t id = static_cast<uint32_t>(std::stoul(call.substr(17)));
    auto life = Lives.find(id);
    if (life != Lives.end() && Os.IsRunning(id)) {
      const bool bTerminable =
          life->second.Case == Started || Machine.Processes[life->second.Case].bTerminable;
      if (bTerminable) {
        bProgramKilled = true;
        End(id, true);
      }
    }
  }

  // A millisecond or more passes: programs run out their time, tools come back.
  void Tick() {
    std::vector<uint32_t> ending;
    for (auto& [id, life] : Lives)
      if (life.Lifetime > 0 && --life.Lifetime == 0) ending.push_back(id);
    for (const uint32_t id : ending) End(id, false);
    for (const auto& [index, left] : ComingBack) {
      StartCase(index);
      for (auto& [id, life] : Lives)
        if (life.Case == index) life.ComeBacks = left;
    }
    ComingBack.clear();
  }

  uint32_t OnWinExec(const std::string& line) {
    std::string image = line;
    if (image.starts_with('"')) image = image.substr(1, image.find('"', 1) - 1);
    const std::u16string path = Os.MultiByteToWideChar(CpAcp, image);
    if (!Os.Exists(path) || Os.IsDirectory(path)) return 2;  // ERROR_FILE_NOT_FOUND
    for (const TInstallerCase& installer : Machine.Installers) {
      if (Upper(installer.Image) != Upper(path)) continue;
      if (installer.Kind == ikFailsToStart) return 11;  // ERROR_BAD_FORMAT
      InstallerStarts[Upper(path)].push_back(Os.Content(path));
      const uint32_t id = Os.StartProcess(path);
      TLife& life = Lives[id];
      life.Case = Started;
      life.Installer = &installer;
      life.Lifetime = installer.Kind == ikSlow ? 150 : 2;
      return 33;
    }
    // The application, relaunched: it runs for a while.
    Lives[Os.StartProcess(path)] = {Started, 40, 0, 0, nullptr};
    return 33;
  }

  // The killed updater's handles closed as it unwound; its installers may
  // die with it. Until the next start every program runs out its time.
  void AfterKill() {
    if (bKillInstallers) {
      std::vector<uint32_t> installers;
      for (const auto& [id, life] : Lives)
        if (life.Installer != nullptr) installers.push_back(id);
      for (const uint32_t id : installers) End(id, true);
    }
    Settle();
  }

  void Settle() {
    const auto bBusy = [this] {
      return !ComingBack.empty() || std::any_of(Lives.begin(), Lives.end(), [](const auto& life) {
        return life.second.Lifetime > 0;
      });
    };
    while (bBusy()) Tick();
  }

  void Logon() {
    std::vector<uint32_t> all;
    for (const auto& [id, life] : Lives) all.push_back(id);
    for (const uint32_t id : all) End(id, true);
    ComingBack.clear();
    Os.Processes.clear();
    Os.CloseAllHeld();
    Os.NamedObjectsElsewhere.clear();
    // The logon runs the RunOnce entries, each removed before it runs.
    std::vector<std::u16string> entries;
    for (auto entry = Os.Registry.begin(); entry != Os.Registry.end();) {
      if (Upper(entry->first).find(u"\\RUNONCE\\") == std::u16string::npos) {
        ++entry;
        continue;
      }
      entries.push_back(entry->second);
      entry = Os.Registry.erase(entry);
    }
    for (const std::u16string& commandLine : entries) Start(commandLine, false);
  }

  // The application finds its update unfinished and stages it again.
  void StageAgain() {
    for (const TFileCase& file : Machine.Files)
      if (file.Path.ends_with(u".uTMP") && !file.bDirectory)
        Os.AddFile(file.Path, Bytes(file.Content), file.Attributes);
    WriteQueue();
  }

  std::u16string LastProbe;
  uint64_t LastProbeAt = 0;
  bool bInWait = false;
  uint64_t WaitOperations = 0, OtherOperations = 0;  // of the start: see OnCall
  std::vector<TFault> Faults;
  std::map<std::size_t, uint64_t> Seen;  // by fault: the operations of its kind met so far
  std::map<uint32_t, TLife> Lives;
  std::vector<std::pair<std::size_t, int>> ComingBack;
  uint64_t Operations = 0, Fallible = 0;
  // FLEET_TRACE=1: every operation of every start on the standard error.
  const bool bTrace = std::getenv("FLEET_TRACE") != nullptr;
  bool bArmed = false, bKillDone = false, bKillInstallers = false, bWorldActs = false;
};

// --- the invariants --------------------------------------------------------------

class TJudge {
 public:
  TJudge(const TCase& machine, const TWorld& world) : Machine(machine), World(world), Os(world.Os) {
    for (const TFileCase& file : machine.Files) {
      if (file.Path.ends_with(u".uTMP")) {
        const std::u16string destination = file.Path.substr(0, file.Path.size() - 5);
        if (!file.bDirectory) Staged[Upper(destination)] = {destination, file.Content};
      } else {
        Installed[Upper(file.Path)] = file;
      }
    }
    for (const TLineCase& line : machine.Lines) {
      const std::u16string key = Upper(line.Target);
      if (line.Kind == "deletefile" || line.Kind == "installer" || line.Kind == "zip")
        MayGo.insert(key);
    }
    if (FinalFinishMode() == '1') MayGo.insert(Upper(machine.MainProgram));
    for (const TInstallerCase& installer : machine.Installers)
      if (installer.Kind == ikDeletesItself) MayGo.insert(Upper(installer.Image));
  }

  void Judge(std::vector<TViolation>& out, const TWorld* uncut) {
    Out = &out;
    if (World.bRunaway) RunEnds();
    DestinationsKept();
    StagedKept();
    if (RunFinished()) NothingLeftBehind();
    // A run still going points the shortcuts at this program by design.
    if (!World.bRunaway) ShortcutsRestored();
    // A run still going has not written its result yet.
    if (World.bLastStartWasUpdate && !World.bRunaway) ReportTruth();
    if (uncut != nullptr && !World.IsLeftAsBeforeACutThatChangedNothing()) NoLessThan(*uncut);
    if (bAllOrNothing) AllOrNothing();
  }

  // The finish mode the run ends with: the command line's, or the last word
  // of a main program line; with '1' the main program is deleted at the end.
  char FinalFinishMode() const {
    char mode =
        Machine.FinishDigit == '1' || Machine.FinishDigit == '2' ? Machine.FinishDigit : '0';
    for (const TLineCase& line : Machine.Lines) {
      if (!line.Kind.starts_with("mainexe")) continue;
      if (line.Bytes.find("|restart") != std::string::npos)
        mode = '0';
      else if (line.Bytes.find("|norestart") != std::string::npos)
        mode = '2';
      else if (line.Bytes.find("|externsetup") != std::string::npos)
        mode = '1';
    }
    return mode;
  }

  // Whether the file holds the new bytes of its staged file.
  bool HoldsNew(const std::u16string& path) const {
    const auto staged = Staged.find(Upper(path));
    return staged != Staged.end() && Os.Exists(path) && !Os.IsDirectory(path) &&
           Os.Content(path) == Bytes(staged->second.second);
  }

 private:
  void Report(const std::string& invariant, const std::string& detail) {
    Out->push_back({invariant, detail});
  }

  // A run that goes on for ever is a hang, unless it waits for a file that
  // another program keeps open or runs from (the main program still in use
  // is the user's to end) and says so: its report, when it has one, ends at
  // that wait.
  void RunEnds() {
    const std::string bound = "more than " + std::to_string(OperationBound) + " operations";
    const std::u16string& file = World.WaitingFor;
    if (file.empty()) return Report("run-ends", bound + " of one start, not in a wait");
    if (!World.HeldByAProgram(file))
      return Report("run-ends",
                    bound + " in one wait, for " + ToUtf8(file) + ", which no program holds");
    const auto report = std::find_if(Machine.Lines.begin(), Machine.Lines.end(),
                                     [](const TLineCase& line) { return line.Kind == "report"; });
    if (report == Machine.Lines.end() || !Os.Exists(report->Target)) return;
    const std::string waiting =
        "  waiting until " + ToUtf8(file) + " can be opened for writing\r\n";
    if (!Os.Content(report->Target).ends_with(waiting))
      Report("run-ends",
             bound + " in one wait, for " + ToUtf8(file) + " without its report saying so");
  }

  void DestinationsKept() {
    std::set<std::u16string> paths;
    for (const auto& [key, file] : Installed) paths.insert(key);
    for (const auto& [key, staged] : Staged) paths.insert(key);
    for (const std::u16string& key : paths) {
      const auto old = Installed.find(key);
      const auto staged = Staged.find(key);
      const std::u16string path = old != Installed.end() ? old->second.Path : staged->second.first;
      if (old != Installed.end() && old->second.bDirectory) continue;
      if (!Os.Exists(path)) {
        if (old != Installed.end() && !MayGo.contains(key))
          Report("destination-kept", ToUtf8(path) + ": gone, neither old nor new bytes");
        continue;
      }
      const std::string now = Os.Content(path);
      const bool bOld = old != Installed.end() && now == Bytes(old->second.Content);
      const bool bNew = staged != Staged.end() && now == Bytes(staged->second.second);
      if (!bOld && !bNew)
        Report("destination-kept", ToUtf8(path) + ": other bytes \"" + now.substr(0, 40) + "\"");
    }
  }

  void StagedKept() {
    // An all-or-nothing run that was undone stages its files again: the
    // ones it ran, extracted or deleted too.
    const bool bUndone = bAllOrNothing && World.bUndid;
    for (const auto& [key, staged] : Staged) {
      const std::u16string& path = staged.first;
      if (MayGo.contains(key) && !bUndone) continue;  // used up by design: run, extracted, deleted
      const std::string bytes = Bytes(staged.second);
      const bool bStaged = Os.Content(path + u".uTMP") == bytes && Os.Exists(path + u".uTMP");
      if (!bStaged && !(Os.Exists(path) && Os.Content(path) == bytes))
        Report("staged-kept", ToUtf8(path) + ".uTMP: neither in place nor still staged");
    }
  }

  std::vector<std::u16string> Records() const {
    std::vector<std::u16string> records;
    for (const std::u16string& path : Os.AllPaths())
      if (path.find(u"VelmorUpdater-") != std::u16string::npos) records.push_back(path);
    return records;
  }

  // A run has finished when the last start was an update run that ended,
  // or when nothing says a run is still to be finished.
  bool RunFinished() const {
    return !World.bRunaway && (World.bLastStartWasUpdate || Records().empty());
  }

  void NothingLeftBehind() {
    for (const std::u16string& path : Os.AllPaths()) {
      // Deleted, and gone once the program that holds it closes it (at once
      // where the system deletes with POSIX semantics).
      if (Os.IsDeletePending(path)) continue;
      const std::u16string name = Upper(path.substr(path.find_last_of(u'\\') + 1));
      if (name.find(u".UOLD") != std::u16string::npos ||
          name.find(u".UZIP") != std::u16string::npos ||
          name.find(u".UUNDO") != std::u16string::npos || name.ends_with(u".NEW") ||
          name.starts_with(u"VELMORUPDATER-"))
        Report("nothing-left-behind", ToUtf8(path) + " left after the run finished");
    }
  }

  void ShortcutsRestored() {
    for (const TShortcutCase& link : Machine.Shortcuts) {
      if (Upper(link.Target) != Upper(Machine.MainProgram)) continue;
      const auto now = Os.Shortcut(link.Path);
      if (!now)
        Report("shortcuts-restored", ToUtf8(link.Path) + ": gone");
      else if (!SameShortcut(*now, ShortcutOf(link)))
        Report("shortcuts-restored", ToUtf8(link.Path) + ": points at " + ToUtf8(now->Path) +
                                         " instead of " + ToUtf8(link.Target) +
                                         (now->Path == link.Target ? " (other properties)" : ""));
    }
  }

  // Gone, or deleted and gone once the program that holds it closes it.
  bool Deleted(const std::u16string& path) const {
    return !Os.Exists(path) || Os.IsDeletePending(path);
  }

  // Whether a line did its work, judged from the end state alone; nullopt
  // where the end state cannot tell.
  std::optional<bool> LineDone(const TLineCase& line) const {
    const std::u16string& target = line.Target;
    const std::u16string key = Upper(target);
    const std::string& kind = line.Kind;
    if (kind == "plain" || kind == "killexe") return HoldsNew(target);
    if (kind.starts_with("mainexe"))
      return FinalFinishMode() == '1' ? std::nullopt
                                      : std::optional<bool>(HoldsNew(Machine.MainProgram));
    if (kind == "shortcut") {
      const std::u16string link =
          Os.UserDesktop + u"\\" + FromUtf8(line.Bytes.substr(line.Bytes.rfind('|') + 1));
      const auto made = Os.Shortcut(link);
      return HoldsNew(target) && made && made->Path == target;
    }
    if (kind == "exerandom") {
      if (!HoldsNew(target) || line.Bytes.ends_with("exerandom")) return false;
      const std::u16string link =
          Os.UserDesktop + u"\\" + FromUtf8(line.Bytes.substr(line.Bytes.rfind('|') + 1));
      const auto made = Os.Shortcut(link);
      return made && Os.Exists(made->Path) && Os.Content(made->Path) == Os.Content(target);
    }
    if (kind == "deletefile") return Deleted(target);
    if (kind == "zip" || kind == "zip-kept") {
      const auto staged = Staged.find(key);
      if (staged == Staged.end()) return false;
      for (const TZipEntry& entry : ZipEntries(staged->second.second)) {
        if (entry.bDirectory) {
          if (!Os.IsDirectory(entry.Name)) return false;
          continue;
        }
        const std::string now = Os.Content(entry.Name);
        if (!Os.Exists(entry.Name) || now.size() != entry.Size ||
            (entry.Bytes && now != *entry.Bytes))
          return false;
      }
      return kind == "zip" ? Deleted(target) : HoldsNew(target);
    }
    if (kind == "nodeleteParam" || kind == "nodelete" || kind == "rarsfxnodelete" ||
        kind == "rarsfx" || kind == "installer") {
      const auto staged = Staged.find(key);
      const auto starts = World.InstallerStarts.find(key);
      if (staged == Staged.end() || starts == World.InstallerStarts.end()) return false;
      const std::string bytes = Bytes(staged->second.second);
      if (std::find(starts->second.begin(), starts->second.end(), bytes) == starts->second.end())
        return false;
      return kind != "installer" || Deleted(target);
    }
    if (kind == "onlykillexe") {
      for (const TProcessCase& process : Machine.Processes)
        if (Upper(process.Image) == key && (!process.bTerminable || process.ComeBacks > 0))
          return std::nullopt;
      return true;
    }
    return true;  // the report line, a line of no known shape, an empty line
  }

  // What the report says of each line: the numbers of the lines it failed,
  // and the destinations its sweep put in place.
  struct TReportLines {
    std::set<std::size_t> Failed;
    std::set<std::u16string> Swept;
  };
  static TReportLines ReadReportLines(const std::string& text) {
    TReportLines said;
    std::size_t number = 0;
    bool bSweep = false;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find("\r\n", at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 2;
      if (line.starts_with("line ")) number = std::strtoull(line.c_str() + 5, nullptr, 10);
      if (line.starts_with("sweep: ")) bSweep = true;
      if (line == "  the line failed") said.Failed.insert(number);
      const std::size_t onto = line.find(" onto ");
      if (bSweep && line.starts_with("  moved ") && onto != std::string::npos)
        said.Swept.insert(Upper(FromUtf8(line.substr(onto + 6))));
    }
    return said;
  }

  // Whether the report's failure of a line that did its work is still true:
  // the sweep placed what the line could not, another archive of the queue
  // holds the same files, an installer deleted itself after the run could
  // not, or a kill left a process that the line wanted gone.
  bool FailedThenMadeGood(const TLineCase& line, const TReportLines& said) const {
    if (said.Swept.contains(Upper(line.Kind.starts_with("mainexe") ? Machine.MainProgram
                                                                     : line.Target)))
      return true;
    if (line.Kind.starts_with("zip")) return SharesFiles(line);
    if (line.Kind == "installer")
      return std::any_of(Machine.Installers.begin(), Machine.Installers.end(), [&](const auto& i) {
        return Upper(i.Image) == Upper(line.Target) && i.Kind == ikDeletesItself;
      });
    if (line.Kind != "killexe") return false;
    return std::any_of(Machine.Processes.begin(), Machine.Processes.end(), [&](const auto& p) {
      return Upper(ExtractFileName(p.Image)) == Upper(ExtractFileName(line.Target)) &&
             (!p.bTerminable || p.ComeBacks > 0);
    });
  }

  // Whether another archive line of the queue extracts a file this one does.
  bool SharesFiles(const TLineCase& zip) const {
    const auto entries = [&](const TLineCase& line) {
      std::set<std::u16string> names;
      const auto staged = Staged.find(Upper(line.Target));
      if (staged != Staged.end())
        for (const TZipEntry& entry : ZipEntries(staged->second.second))
          names.insert(Upper(entry.Name));
      return names;
    };
    const std::set<std::u16string> own = entries(zip);
    return std::any_of(Machine.Lines.begin(), Machine.Lines.end(), [&](const TLineCase& line) {
      if (&line == &zip || !line.Kind.starts_with("zip")) return false;
      const std::set<std::u16string> other = entries(line);
      return std::any_of(own.begin(), own.end(),
                         [&](const std::u16string& name) { return other.contains(name); });
    });
  }

  // The result line agrees with the end state both ways: "ok" only when
  // every line did its work and nothing staged was left, and a failed
  // result fails the lines that did not, and only those.
  void ReportTruth() {
    const auto report = std::find_if(Machine.Lines.begin(), Machine.Lines.end(),
                                     [](const TLineCase& line) { return line.Kind == "report"; });
    if (report == Machine.Lines.end() || !Os.Exists(report->Target)) return;
    const std::string text = Os.Content(report->Target);
    if (std::getenv("FLEET_TRACE") != nullptr) std::fprintf(stderr, "report:\n%s", text.c_str());
    const std::size_t at = text.rfind("result: ");
    if (at == std::string::npos) {
      // A report whose write failed stops where it failed, and says so by
      // having no result line.
      if (Machine.Faults.empty())
        Report("report-truth", "the finished run's report has no result line");
      return;
    }
    const std::string result = text.substr(at, text.find('\r', at) - at);
    const bool bOk = result == "result: ok";
    // An error or an undo ends the lines early and says so itself.
    if (!bOk && !result.starts_with("result: failed ")) return;
    const TReportLines said = ReadReportLines(text);
    bool bAllDone = true;
    std::string undone;
    for (std::size_t number = 1; number <= Machine.Lines.size(); ++number) {
      const TLineCase& line = Machine.Lines[number - 1];
      const std::optional<bool> done = LineDone(line);
      if (!done) continue;
      const std::string name = "line " + std::to_string(number) + " " + line.Kind + " " +
                               ToUtf8(line.Target);
      if (!*done && bAllDone) undone = name;
      bAllDone = bAllDone && *done;
      if (bOk) continue;
      if (!*done && !said.Failed.contains(number))
        Report("report-truth", "\"" + result + "\" but " + name + " undone and not failed");
      if (*done && said.Failed.contains(number) && !FailedThenMadeGood(line, said))
        Report("report-truth", "\"" + result + "\" fails " + name + ", which did its work");
    }
    // The run's staged files: the sweep's, in the main program's directory,
    // and its lines'; one elsewhere that no line names stays where it is.
    const std::u16string directory = Upper(ExtractFileDir(Machine.MainProgram));
    for (const auto& [key, staged] : Staged) {
      const std::u16string& upper = key;
      const bool bNamed =
          std::any_of(Machine.Lines.begin(), Machine.Lines.end(),
                      [&](const TLineCase& line) { return Upper(line.Target) == upper; });
      if (!Os.Exists(staged.first + u".uTMP") ||
          (Upper(ExtractFileDir(staged.first)) != directory && !bNamed))
        continue;
      if (bAllDone) undone = "staged " + ToUtf8(staged.first) + ".uTMP left";
      bAllDone = false;
    }
    if (bOk && !bAllDone) Report("report-truth", "\"" + result + "\" but " + undone);
    if (!bOk && result.find(" " + std::to_string(said.Failed.size()) + " of ") ==
                    std::string::npos)
      Report("report-truth", "\"" + result + "\" but the report fails " +
                                 std::to_string(said.Failed.size()) + " lines");
  }

  bool IsRunOrExtracted(const std::u16string& key) const {
    return std::any_of(Machine.Lines.begin(), Machine.Lines.end(), [&](const TLineCase& line) {
      return Upper(line.Target) == key &&
             (line.Kind.starts_with("zip") || line.Kind.starts_with("nodelete") ||
              line.Kind.starts_with("rarsfx") || line.Kind == "installer");
    });
  }

  // The files the run changes and can put back: the replaced, the deleted,
  // and the staged ones the sweep finds. Each is old (its old bytes, or no
  // file where there was none) or new (its staged bytes, or gone when
  // deleted); a mix is what all or nothing must never leave.
  void AllOrNothing() {
    std::map<std::u16string, bool> deleted;  // by upper-case path: deleted, or replaced
    for (const TLineCase& line : Machine.Lines) {
      const std::string& kind = line.Kind;
      if (kind == "plain" || kind == "killexe" || kind == "exerandom" || kind == "shortcut")
        deleted[Upper(line.Target)] = false;
      if (kind.starts_with("mainexe")) deleted[Upper(Machine.MainProgram)] = false;
      if (kind == "deletefile") deleted[Upper(line.Target)] = true;
    }
    // The sweep's: the staged files of the main program's directory that no
    // line runs, extracts or deletes.
    const std::u16string directory = Upper(ExtractFileDir(Machine.MainProgram));
    for (const auto& [key, staged] : Staged)
      if (Upper(ExtractFileDir(staged.first)) == directory && !MayGo.contains(key) &&
          !IsRunOrExtracted(key))
        deleted.emplace(key, false);
    if (FinalFinishMode() == '1') deleted.erase(Upper(Machine.MainProgram));
    std::string oldOne, newOne;
    for (const auto& [key, bDeleted] : deleted) {
      const auto old = Installed.find(key);
      const auto staged = Staged.find(key);
      if (old != Installed.end() && old->second.bDirectory) continue;
      if (staged == Staged.end() && (!bDeleted || old == Installed.end()))
        continue;  // nothing to put in place, nothing to delete
      const std::u16string path = old != Installed.end() ? old->second.Path : staged->second.first;
      const bool bThere = Os.Exists(path) && !Os.IsDirectory(path);
      const bool bOld = old != Installed.end()
                            ? bThere && Os.Content(path) == Bytes(old->second.Content)
                            : !bThere;
      const bool bNew =
          bDeleted ? !bThere : bThere && Os.Content(path) == Bytes(staged->second.second);
      if (bOld && oldOne.empty()) oldOne = ToUtf8(path);
      if (bNew && !bOld && newOne.empty()) newOne = ToUtf8(path);
    }
    if (!oldOne.empty() && !newOne.empty())
      Report("all-or-nothing", oldOne + " old beside " + newOne + " new");
  }

  void NoLessThan(const TWorld& uncut) {
    const TJudge reference(Machine, uncut);
    for (const TLineCase& line : Machine.Lines) {
      const std::optional<bool> before = reference.LineDone(line);
      const std::optional<bool> now = LineDone(line);
      if (before && now && *before && !*now)
        Report("no-less-than-uncut",
               line.Kind + " " + ToUtf8(line.Target) + ": done by an uncut run, not after the cut");
    }
  }

  const TCase& Machine;
  const TWorld& World;
  const TFakePlatform& Os;
  std::map<std::u16string, TFileCase> Installed;
  std::map<std::u16string, std::pair<std::u16string, std::string>> Staged;  // path, content
  std::set<std::u16string> MayGo;  // removed by design: deleted, installed, extracted
  const bool bAllOrNothing =
      std::any_of(Machine.Lines.begin(), Machine.Lines.end(),
                  [](const TLineCase& line) { return line.Kind == "allornothing"; });
  std::vector<TViolation>* Out = nullptr;
};

// The last machine run without faults, kept: the generator runs it to learn
// where faults can fall, and the faulted run compares with it.
const TWorld& CleanWorld(const TCase& machine) {
  static TCase clean;
  static std::unique_ptr<TWorld> world;
  TCase faultless = machine;
  faultless.Faults.clear();
  faultless.Next = nsNone;
  if (world && faultless == clean) return *world;
  world.reset();  // before the next one installs its platform
  clean = std::move(faultless);
  world = std::make_unique<TWorld>(clean, false);
  world->Live();
  return *world;
}

bool WaitsByDesign(const TWorld& world, const TOutcome& outcome) {
  return world.bRunaway && std::none_of(outcome.Violations.begin(), outcome.Violations.end(),
                                        [](const TViolation& v) { return v.Invariant == "run-ends"; });
}

TOutcome CountsOf(const TWorld& world) {
  TOutcome outcome;
  outcome.Operations = world.FirstOperations;
  outcome.FallibleCalls = world.FirstFallible;
  return outcome;
}

}  // namespace

const std::vector<std::string>& InvariantNames() { return Names(); }

void AllowCallNamesOnly(bool bAllowed) { bCallNamesAllowed = bAllowed; }

TOutcome Measure(const TCase& machine) { return CountsOf(CleanWorld(machine)); }

TOutcome RunCase(const TCase& machine) {
  const bool bCut = std::any_of(machine.Faults.begin(), machine.Faults.end(),
                                [](const TFault& f) { return f.Kind == fkKill; });
  const bool bFails = std::any_of(machine.Faults.begin(), machine.Faults.end(),
                                  [](const TFault& f) { return f.Kind == fkFail; });
  if (machine.Faults.empty()) {
    const TWorld& world = CleanWorld(machine);
    TOutcome outcome = CountsOf(world);
    TJudge(machine, world).Judge(outcome.Violations, nullptr);
    outcome.bWaitsByDesign = WaitsByDesign(world, outcome);
    return outcome;
  }
  // A failing call may rightly leave work undone; a cut may not.
  const TWorld* uncut = bCut && !bFails ? &CleanWorld(machine) : nullptr;
  TWorld world(machine, true);
  world.Live();
  TOutcome outcome = CountsOf(world);
  TJudge(machine, world).Judge(outcome.Violations, uncut);
  outcome.bWaitsByDesign = WaitsByDesign(world, outcome);
  return outcome;
}

namespace {

// Whether the case still breaks the invariant under the same kind of fault.
bool Breaks(const TCase& machine, const std::string& invariant, const std::string& profile) {
  if (FaultProfile(machine) != profile) return false;
  for (const TViolation& violation : RunCase(machine).Violations)
    if (violation.Invariant == invariant) return true;
  return false;
}

// Tries the case without each item of one list in turn, keeping every cut
// that still breaks the invariant.
template <typename T>
bool CutItems(TCase& machine, std::vector<T> TCase::*items, const std::string& invariant,
              int& budget) {
  bool bCut = false;
  for (std::size_t i = 0; i < (machine.*items).size() && budget > 0;) {
    TCase smaller = machine;
    (smaller.*items).erase((smaller.*items).begin() + static_cast<std::ptrdiff_t>(i));
    --budget;
    if (Breaks(smaller, invariant, FaultProfile(machine))) {
      machine = std::move(smaller);
      bCut = true;
    } else {
      ++i;
    }
  }
  return bCut;
}

}  // namespace

// The faults tied to the operations they fall on, so that cutting the case
// around them leaves them where they were.
TCase Anchored(const TCase& machine) {
  TWorld::TRecording recording;
  {
    TWorld world(machine, true);
    world.Recorded = &recording;
    world.Live();
  }
  TCase anchored = machine;
  for (TFault& fault : anchored.Faults) {
    if (!fault.Call.empty() || fault.At == 0) continue;
    const std::vector<std::string>& calls =
        fault.Kind == fkKill ? recording.Operations : recording.Fallible;
    std::size_t at = static_cast<std::size_t>(fault.At - 1);
    if (fault.Kind == fkKill)
      while (at < calls.size() && IsRelease(calls[at])) ++at;
    if (at >= calls.size()) continue;
    fault.Call = calls[at];
    fault.At = static_cast<uint64_t>(
        std::count(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(at) + 1, fault.Call));
  }
  return anchored;
}

TCase Shrink(const TCase& machine, const std::string& invariant) {
  const std::string profile = FaultProfile(machine);
  TCase smallest = Anchored(machine);
  if (!Breaks(smallest, invariant, profile)) smallest = machine;
  int budget = 600;
  for (bool bCut = true; bCut && budget > 0;) {
    bCut = CutItems(smallest, &TCase::Lines, invariant, budget);
    bCut = CutItems(smallest, &TCase::Faults, invariant, budget) || bCut;
    bCut = CutItems(smallest, &TCase::Processes, invariant, budget) || bCut;
    bCut = CutItems(smallest, &TCase::Shortcuts, invariant, budget) || bCut;
    bCut = CutItems(smallest, &TCase::Installers, invariant, budget) || bCut;
    bCut = CutItems(smallest, &TCase::Files, invariant, budget) || bCut;
  }
  // The kill or failure as early as it still shows.
  for (std::size_t f = 0; f < smallest.Faults.size(); ++f)
    for (uint64_t step = smallest.Faults[f].At / 2; step > 0 && budget > 0; step /= 2)
      while (smallest.Faults[f].At > step && budget-- > 0) {
        TCase earlier = smallest;
        earlier.Faults[f].At -= step;
        if (!Breaks(earlier, invariant, profile)) break;
        smallest = std::move(earlier);
      }
  return smallest;
}

std::string TestRow(const std::string& invariant, const TCase& machine) {
  return "    {\"" + invariant + "\", false, R\"fleet(\n" + CaseText(machine) + ")fleet\"},\n";
}

}  // namespace velmor::fleet
