#include "app/queue/run_recovery.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/next_logon.h"
#include "app/queue/queue_file.h"
#include "app/queue/shortcut_retarget.h"
#include "app/queue/staged_replacement.h"
#include "app/queue/undo_journal.h"
#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "services/waits/relaunch.h"

namespace velmor {

namespace {

// Per session, like the user's temp directory that holds the records: one
// object that every update run holds, one per command line and queue.
constexpr char16_t RunMarkerName[] = u"Local\\VelmorUpdater.UpdateRun";
constexpr char16_t RecordPrefix[] = u"VelmorUpdater-";
constexpr char16_t RecordSuffix[] = u".run";
constexpr std::string_view RecordHeader = "velmor-run 1 ";
constexpr std::string_view LinkEntry = "link ";
constexpr std::string_view LineEntry = "line ";
constexpr std::string_view SweepEntry = "sweep";
constexpr std::string_view ChangeEntry = "change ";
constexpr std::string_view UndoEntry = "undo ";
constexpr std::string_view WholeEntry = "whole";

std::u16string RunMarkerOf(const std::u16string& identity) {
  return RunMarkerName + (u"." + identity);
}

// The record's progress belongs to one command line and one queue.
std::u16string IdentityOf(const std::u16string& text) { return HashName(text); }

struct TRecord {
  std::u16string Identity;
  TKeptLinks Links;
  std::map<std::size_t, int> Stages;
  bool bSweep = false;
  std::vector<TUndoJournal::TEntry> Changes;
  std::optional<std::pair<std::u16string, std::u16string>> Undo;
  bool bWhole = false;
};

// Lines of UTF-8, each ending in LF; one that was cut off while being
// written, or that reads as nothing known, is passed over.
TRecord ParseRecord(const std::string& bytes) {
  TRecord record;
  std::size_t start = 0;
  for (std::size_t end = bytes.find('\n'); end != std::string::npos;
       start = end + 1, end = bytes.find('\n', start)) {
    const std::string_view line(bytes.data() + start, end - start);
    if (line.starts_with(RecordHeader)) {
      record.Identity = FromUtf8(line.substr(RecordHeader.size()));
    } else if (line.starts_with(LinkEntry)) {
      const std::string_view link = line.substr(LinkEntry.size());
      const std::size_t bar = link.find('|');  // no path holds one
      if (bar != std::string_view::npos)
        record.Links.push_back({FromUtf8(link.substr(0, bar)), FromUtf8(link.substr(bar + 1))});
    } else if (line.starts_with(LineEntry)) {
      const std::string_view rest = line.substr(LineEntry.size());
      const std::size_t space = rest.find(' ');
      if (space == std::string_view::npos || space == 0 || rest.size() != space + 2) continue;
      const std::string_view digits = rest.substr(0, space);
      if (digits.size() > 9 || digits[0] == '0' ||
          digits.find_first_not_of("0123456789") != std::string_view::npos)
        continue;
      std::size_t number = 0;
      for (const char digit : digits) number = number * 10 + static_cast<std::size_t>(digit - '0');
      const int stage = rest[space + 1] - '0';
      if (stage < lsMoving || stage > lsDone) continue;
      int& known = record.Stages[number];
      known = std::max(known, stage);
    } else if (line == SweepEntry) {
      record.bSweep = true;
    } else if (line.starts_with(ChangeEntry)) {
      if (auto change = ChangeOfText(line.substr(ChangeEntry.size())))
        record.Changes.push_back(*change);
    } else if (line.starts_with(UndoEntry)) {
      const std::string_view undo = line.substr(UndoEntry.size());
      const std::size_t bar = undo.find('|');
      if (bar != std::string_view::npos)
        record.Undo = {FromUtf8(undo.substr(0, bar)), FromUtf8(undo.substr(bar + 1))};
    } else if (line == WholeEntry) {
      record.bWhole = true;
    }
  }
  return record;
}

std::string LinkText(const TKeptLink& link) {
  return std::string(LinkEntry) + ToUtf8(link.LinkFile) + "|" + ToUtf8(link.FormerTarget) + "\n";
}

bool WriteAt(const std::u16string& path, uint32_t disposition, const std::string& bytes) {
  TPlatform& os = Platform();
  TFileHandle file(
      os.CreateFileW(path, GenericWrite, FileShareRead, disposition, FileAttributeNormal));
  if (!file || !os.SetFilePointerEx(file.Get(), 0, FileEnd)) return false;
  uint32_t written = 0;
  return os.WriteFile(file.Get(), bytes.data(), static_cast<uint32_t>(bytes.size()), written) &&
         written == bytes.size();
}

// Each entry is written before the step it makes recoverable. The run's
// first one replaces whatever record stood there, in one move, carrying the
// kept shortcuts this run took over from it.
void Note(const std::string& entry) {
  TRecoveryState& recovery = RunState().Recovery;
  if (!recovery.bRecording) return;
  if (recovery.bOwnRecord) {
    // A cut-off run may have left half an entry: a line end closes it first.
    WriteAt(recovery.RecordPath, OpenAlways, (recovery.bAppended ? "" : "\n") + entry);
    recovery.bAppended = true;
    return;
  }
  std::string bytes = std::string(RecordHeader) + ToUtf8(recovery.Identity) + "\n";
  for (const TKeptLink& kept : RunState().KeptLinks) bytes += LinkText(kept);
  bytes += entry;
  const std::u16string fresh = recovery.RecordPath + u".new";
  recovery.bOwnRecord = recovery.bAppended =
      WriteAt(fresh, CreateAlways, bytes) &&
      Platform().MoveFileExW(fresh, recovery.RecordPath, MovefileReplaceExisting);
  if (recovery.bOwnRecord) RegisterForNextLogon();
}

// Every record in the temp directory, whatever command line and queue.
void ForEachRecord(const std::function<void(const std::u16string& path)>& visit) {
  const std::u16string temp = GetTempDirectory();
  TStringList records;
  TFindData found;
  {
    TFindHandle search(Platform().FindFirstFileW(temp + RecordPrefix + u"*" + RecordSuffix, found));
    if (!search) return;
    do {
      records.push_back(FieldText(found.FileName));
    } while (Platform().FindNextFileW(search.Get(), found));
  }
  for (const std::u16string& name : records) visit(temp + name);
}

// The shortcuts of a record that still point at this program.
void AdoptLinks(const TRecord& record, const std::u16string& self) {
  for (const TKeptLink& kept : record.Links) {
    try {
      if (PointsAt(kept.LinkFile, self)) RunState().KeptLinks.push_back(kept);
    } catch (const TRunError&) {
      // One that cannot be examined is not taken over; the others are.
    }
  }
}

}  // namespace

TRunMarkers BeginRecoverableRun(const std::u16string& argumentString) {
  TRunState& state = RunState();
  TRecoveryState& recovery = state.Recovery;
  const std::u16string identity =
      IdentityOf(state.QueueFilePath + u"\n" + argumentString + u"\n" + state.QueueText);
  TRunMarkers markers{TMutexHandle(Platform().CreateMutexW(false, RunMarkerName)),
                      TMutexHandle(Platform().CreateMutexW(false, RunMarkerOf(identity)))};
  // The same command line and queue twice at once: the first one records.
  if (!markers.ThisRun || Platform().GetLastError() == ErrorAlreadyExists) return markers;
  recovery.bRecording = true;
  recovery.Identity = identity;
  recovery.RecordPath = GetTempDirectory() + RecordPrefix + identity + RecordSuffix;
  // A record of another command line and queue is left to the start without
  // arguments, which points its shortcuts back.
  if (Platform().GetFileAttributesW(recovery.RecordPath) == InvalidFileAttributes) return markers;
  const TRecord record = ParseRecord(ReadWholeFile(recovery.RecordPath));
  AdoptLinks(record, Platform().GetModuleFileNameW());
  // Progress counts only from a record that says whose it is.
  if (record.Identity != identity) return markers;
  recovery.bOwnRecord = true;
  // Windows removes a RunOnce entry before it starts it: entered again.
  RegisterForNextLogon();
  recovery.CutOffStages = record.Stages;
  recovery.bCutOffInSweep = record.bSweep;
  recovery.CutOffChanges = record.Changes;
  recovery.CutOffUndo = record.Undo;
  recovery.bCutOffWhole = record.bWhole;
  return markers;
}

void BeginQueueLine(std::size_t number) { RunState().Recovery.Line = number; }

TLineStage CutOffStage() {
  const TRecoveryState& recovery = RunState().Recovery;
  const auto stage = recovery.CutOffStages.find(recovery.Line);
  return stage == recovery.CutOffStages.end() ? lsNone : static_cast<TLineStage>(stage->second);
}

bool WasCutOffInSweep() { return RunState().Recovery.bCutOffInSweep; }

void NoteKeptLink(const TKeptLink& link) { Note(LinkText(link)); }

void NoteLineStage(TLineStage stage) {
  Note(std::string(LineEntry) + ToUtf8(ToDecimal(RunState().Recovery.Line)) + " " +
       static_cast<char>('0' + stage) + "\n");
}

void NoteSweep() {
  TRecoveryState& recovery = RunState().Recovery;
  if (recovery.bSweepNoted) return;
  recovery.bSweepNoted = true;
  Note(std::string(SweepEntry) + "\n");
}

void NoteChange(const std::string& change) { Note(std::string(ChangeEntry) + change + "\n"); }

void NoteUndoStarted(const std::u16string& step, const std::u16string& error) {
  Note(std::string(UndoEntry) + ToUtf8(step) + "|" + ToUtf8(error) + "\n");
}

void NoteWhole() { Note(std::string(WholeEntry) + "\n"); }

bool MovedByCutOffRun(const std::u16string& staged, const std::u16string& destination) {
  const auto& changes = RunState().Recovery.CutOffChanges;
  return std::any_of(changes.begin(), changes.end(), [&](const TUndoJournal::TEntry& change) {
    return change.Kind == TUndoJournal::ukMoved && AsciiLower(change.From) == AsciiLower(staged) &&
           AsciiLower(change.Path) == AsciiLower(destination) &&
           Platform().GetFileAttributesW(destination) != InvalidFileAttributes;
  });
}

void EndRecoverableRun() {
  TRecoveryState& recovery = RunState().Recovery;
  if (recovery.bOwnRecord) DeletePath(recovery.RecordPath);
  UnregisterForNextLogon();
  recovery = TRecoveryState{};
}

bool IsUpdateRunInProgress() {
  TMutexHandle marker(Platform().OpenMutexW(Synchronize, false, RunMarkerName));
  // Denied access means it exists too.
  return marker.IsValid() || Platform().GetLastError() != ErrorFileNotFound;
}

bool RecoverLeftShortcuts() {
  if (IsUpdateRunInProgress()) return false;
  TKeptLinks left;
  ForEachRecord([&](const std::u16string& path) {
    const TRecord record = ParseRecord(ReadWholeFile(path));
    left.insert(left.end(), record.Links.begin(), record.Links.end());
  });
  if (left.empty()) return false;
  TRunState& state = RunState();
  state.ShortcutLink = std::make_unique<TShortcutLink>();
  const std::u16string self = Platform().GetModuleFileNameW();
  TStringList programs;
  for (const TKeptLink& kept : left)
    if (PointKeptLinkBack(kept, self) &&
        std::find(programs.begin(), programs.end(), kept.FormerTarget) == programs.end())
      programs.push_back(kept.FormerTarget);
  // Started as the shortcut would have started it, shown and without arguments.
  for (const std::u16string& program : programs) Relaunch(program, u"");
  return !programs.empty();
}

}  // namespace velmor
