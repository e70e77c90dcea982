#include "app/queue/run_recovery.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/next_logon.h"
#include "app/queue/queue_file.h"
#include "app/queue/run_record.h"
#include "app/queue/shortcut_retarget.h"
#include "app/queue/staged_replacement.h"
#include "app/run_arguments.h"
#include "app/queue/undo_journal.h"
#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "services/waits/relaunch.h"
#include "velmor/run_record_name.h"

namespace velmor {

namespace {

// Per session, held by every update run. Made by this run or by another
// program, it only ever keeps a start without arguments from acting: one
// that may not open it takes it for a run in progress. The default DACL of
// an elevated run already refuses a program that is not elevated, which so
// cannot keep the marker alive past the run.
constexpr char16_t RunMarkerName[] = u"Local\\VelmorUpdater.UpdateRun";
// Where records lay before the state directory: read for their shortcuts.
constexpr char16_t FormerRecordPattern[] = u"VelmorUpdater-*.run";
constexpr char16_t RecordPattern[] = u"*.run";
constexpr char16_t AsideSuffix[] = u".uOLD";

// The record's progress belongs to one command line and one queue.
std::u16string IdentityOf(const std::u16string& text) { return HashName(text); }

bool HoldsLineBreak(const std::u16string& text) {
  return text.find_first_of(u"\r\n") != std::u16string::npos;
}

bool IsExpired(const TRunRecord& record) {
  const uint64_t now = Platform().GetSystemTimeAsFileTime();
  return record.StartTime == 0 ||
         (now > record.StartTime && now - record.StartTime > RecordAgeLimit);
}

// A program's full path as a shortcut names one: no quote that could end
// it early.
bool IsProgramPath(const std::u16string& path) {
  return IsFullPathText(path) && FitsShortcutTarget(path);
}

bool LiesOnADesktop(const std::u16string& linkFile) {
  const TShortcutLink& store = *RunState().ShortcutLink;
  const std::u16string directory = AsciiLower(ExtractFileDir(linkFile));
  for (const std::u16string& desktop :
       {FieldText(store.UserDesktopDirectory), FieldText(store.CommonDesktopDirectory)})
    if (!desktop.empty() && directory == AsciiLower(desktop + u"\\"))
      return IsShortcutFileName(linkFile);
  return false;
}

// The shortcuts of a record that lie on a desktop and point at this program.
TKeptLinks LinksLeftHere(const TKeptLinks& links, const std::u16string& self) {
  TKeptLinks left;
  for (const TKeptLink& kept : links) {
    if (!LiesOnADesktop(kept.LinkFile) || !FitsShortcutTarget(kept.FormerTarget)) continue;
    try {
      if (PointsAt(kept.LinkFile, self)) left.push_back(kept);
    } catch (const TRunError&) {
      // One that cannot be examined is not taken over; the others are.
    }
  }
  return left;
}

void AdoptLinks(const TKeptLinks& links) {
  TKeptLinks& kept = RunState().KeptLinks;
  for (const TKeptLink& link : LinksLeftHere(links, Platform().GetModuleFileNameW()))
    if (std::none_of(kept.begin(), kept.end(), [&](const TKeptLink& known) {
          return AsciiLower(known.LinkFile) == AsciiLower(link.LinkFile);
        }))
      kept.push_back(link);
}

// The continued run works where the cut-off one did (a start without
// arguments or at the next logon has a directory of its own), but follows
// no link that replaced a directory there since; when it cannot, its
// relative work is not made elsewhere. A record of the former kind names
// no directory.
void EnterCutOffDirectory(const std::u16string& directory) {
  TRecoveryState& recovery = RunState().Recovery;
  if (directory.empty() || AsciiLower(directory) == AsciiLower(recovery.Own.Directory)) return;
  recovery.Own.Directory = directory;  // kept for a later cut as well
  recovery.bDirectoryLost =
      !NoReparsePointOnTheWay(directory) || !Platform().SetCurrentDirectoryW(directory);
}

// The record's whole text for its first write: this run's header, the
// shortcuts it took over, and what the cut-off run it continues had done.
std::string FirstRecordText(const std::string& entry) {
  const TRecoveryState& recovery = RunState().Recovery;
  std::string bytes = RunRecordHeader(recovery.Own);
  for (const TKeptLink& kept : RunState().KeptLinks) bytes += LinkEntryText(kept);
  if (recovery.bResumed) {
    const TRunRecord& cutOff = recovery.CutOff;
    for (const auto& [line, stage] : cutOff.Stages)
      bytes += StageEntryText(line, stage, cutOff.FailedLines.contains(line));
    for (const auto& [line, name] : cutOff.CopyNames) bytes += CopyNameEntryText(line, name);
    for (const TAsideEntry& aside : cutOff.Asides) bytes += AsideEntryText(aside);
    for (const TUndoJournal::TEntry& change : cutOff.Changes) bytes += ChangeEntryText(change);
    if (cutOff.UndoStarted)
      bytes += UndoStartEntryText(cutOff.UndoStarted->first, cutOff.UndoStarted->second);
    if (cutOff.bWhole) bytes += WholeEntryText();
  }
  return bytes + entry;
}

// False, and nothing written, when the entry would leave less than room
// below the record's limit.
bool Note(const std::string& entry, int64_t room = 0) {
  TRecoveryState& recovery = RunState().Recovery;
  if (!recovery.bRecording || recovery.ChangesLeft) return false;
  const std::string bytes = !recovery.bWritten ? FirstRecordText(entry)
                            : recovery.bTorn   ? std::string(TornLineEnd) + entry
                                               : entry;
  const std::size_t size = (recovery.bWritten ? recovery.RecordSize : 0) + bytes.size();
  if (size > static_cast<std::size_t>(RecordSizeLimit - room)) return false;
  if (recovery.bWritten) {
    recovery.bTorn = !AppendRecordEntries(recovery.Record.Get(), bytes);
    if (recovery.bTorn) {
      // Counted whole: the record stays within its limit whatever part of
      // the write reached the disk.
      recovery.RecordSize = size;
      return false;
    }
  } else {
    recovery.bTried = true;
    recovery.Record = WriteRecordFile(recovery.RecordPath, bytes);
    recovery.bWritten = recovery.Record.IsValid();
    if (!recovery.bWritten) return false;
    RegisterForNextLogon();
  }
  recovery.RecordSize = size;
  return true;
}

TStringList FoldedQueueTargets(const std::u16string& queueText) {
  TStringList targets;
  ForEachQueueRecord(queueText, [&](std::size_t, const TQueueRecord& record) {
    targets.push_back(AsciiLower(record[qfTargetPath]));
  });
  return targets;
}

// Every record file in directory that pattern matches.
TStringList RecordFiles(const std::u16string& directory, const std::u16string& pattern) {
  TStringList files;
  if (directory.empty()) return files;
  TFindData found;
  TFindHandle search(Platform().FindFirstFileW(directory + pattern, found));
  if (!search) return files;
  do {
    if (!(found.FileAttributes & FileAttributeDirectory))
      files.push_back(directory + FieldText(found.FileName));
  } while (Platform().FindNextFileW(search.Get(), found));
  return files;
}

struct TFoundRecord {
  std::u16string Path;
  TRunRecord Record;
  bool bRepeats = false;  // RepeatsItsRun
};

bool RepeatsItsRun(const TFoundRecord& found);

// The records of the state directory that can still be finished, the
// expired ones removed; and those of the former place.
std::vector<TFoundRecord> ReadRecords(const std::u16string& directory) {
  std::vector<TFoundRecord> records;
  for (const std::u16string& path : RecordFiles(directory, RecordPattern)) {
    const std::optional<std::string> bytes = ReadRecordFile(path);
    if (!bytes) continue;
    TRunRecord record = ParseRunRecord(*bytes);
    if (record.Version != 2) continue;
    if (IsExpired(record)) {
      Platform().DeleteFileW(path);
      continue;
    }
    TFoundRecord found{path, std::move(record)};
    found.bRepeats = RepeatsItsRun(found);
    records.push_back(std::move(found));
  }
  return records;
}

std::vector<TFoundRecord> ReadFormerRecords() {
  std::vector<TFoundRecord> records;
  for (const std::u16string& path : RecordFiles(GetTempDirectory(), FormerRecordPattern)) {
    if (records.size() == FormerRecordCountLimit) break;
    if (const std::optional<std::string> bytes = ReadRecordFile(path, FormerRecordSizeLimit))
      records.push_back({path, ParseRunRecord(*bytes)});
  }
  return records;
}

// Whether the record at path repeats the update run of its queue: its name
// is its queue's, its arguments make that run, its main program is a
// program path, and its queue is still there (a queue that is gone cannot be
// finished: repeating its run would do nothing, at every start).
bool RepeatsItsRun(const TFoundRecord& found) {
  const TRunRecord& record = found.Record;
  if (record.Arguments.empty() || RunModeOf(record.Arguments) != rmUpdateRun ||
      AsciiLower(QueueFilePathOf(record.Arguments)) != AsciiLower(record.QueuePath) ||
      AsciiLower(ExtractFileName(found.Path)) !=
          queue::RunRecordName(std::u16string_view(AsciiLower(record.QueuePath))) ||
      !IsFullPathText(record.Arguments[0]))  // the run it repeats was started with it
    return false;
  if (Platform().GetFileAttributesW(record.QueuePath) != InvalidFileAttributes) return true;
  const uint32_t error = Platform().GetLastError();
  return error != ErrorFileNotFound && error != ErrorPathNotFound;
}

struct TLeftProgram {
  std::u16string Path, Arguments;
};

// The programs that the left shortcuts point back to, each once, with the
// shortcut's own arguments: only existing files named by a program path.
std::vector<TLeftProgram> LeftPrograms(const TKeptLinks& left, const std::u16string& self) {
  std::vector<TLeftProgram> programs;
  for (const TKeptLink& kept : left) {
    const std::u16string program = Trim(kept.FormerTarget);
    if (!IsProgramPath(program) || !IsExistingFile(program) ||
        std::any_of(programs.begin(), programs.end(), [&](const TLeftProgram& known) {
          return AsciiLower(known.Path) == AsciiLower(program);
        }))
      continue;
    try {
      // Read last: LnkInfo holds this shortcut's arguments now.
      if (PointsAt(kept.LinkFile, self))
        programs.push_back({program, FieldText(RunState().ShortcutLink->LnkInfo.Arguments)});
    } catch (const TRunError&) {
      // One that cannot be examined starts nothing.
    }
  }
  return programs;
}

void StartPrograms(const std::vector<TLeftProgram>& programs, const std::u16string& skipped) {
  for (const TLeftProgram& program : programs)
    if (AsciiLower(program.Path) != AsciiLower(skipped)) Relaunch(program.Path, program.Arguments);
}

// Whether an aside of this run's sweep, or of the cut-off run's, still stands.
bool IsAsideUnsettled() {
  std::vector<TAsideEntry> asides = CutOffAsides();
  const std::vector<TAsideEntry>& own = RunState().Recovery.Asides;
  asides.insert(asides.end(), own.begin(), own.end());
  return std::any_of(asides.begin(), asides.end(), [](const TAsideEntry& entry) {
    return Platform().GetFileAttributesW(entry.Aside) != InvalidFileAttributes;
  });
}

// Whether path names a file below one of the directories, without a "." or
// ".." component that would climb out of it.
bool LiesWithin(const std::u16string& path, const TStringList& directories) {
  if (!IsFullPathText(path)) return false;
  const std::u16string folded = AsciiLower(path) + u"\\";
  for (const std::u16string_view climb : {u"\\.\\", u"\\..\\"})
    if (folded.find(climb) != std::u16string::npos) return false;
  return std::any_of(directories.begin(), directories.end(), [&](const std::u16string& directory) {
    if (directory.empty()) return false;
    const std::u16string place =
        AsciiLower(directory.ends_with(u'\\') ? directory : directory + u"\\");
    return folded.size() > place.size() + 1 && folded.starts_with(place);
  });
}

// The record's aside entries that may be acted on: a name in the main
// program's directory or among the (folded) queue targets, and its own
// "<name>.uOLD<digits>".
std::vector<TAsideEntry> OwnAsides(const TRunRecord& record, const std::u16string& mainDirectory,
                                   const TStringList& queueTargets) {
  const std::u16string directory = AsciiLower(mainDirectory);
  std::vector<TAsideEntry> asides;
  for (const TAsideEntry& entry : record.Asides) {
    const std::u16string name = AsciiLower(entry.Name), aside = AsciiLower(entry.Aside);
    const std::u16string prefix = name + AsciiLower(AsideSuffix);
    const bool bOwnAside =
        aside.size() > prefix.size() && aside.starts_with(prefix) &&
        aside.find_first_not_of(u"0123456789", prefix.size()) == std::u16string::npos;
    const bool bOwnName =
        (!directory.empty() && AsciiLower(ExtractFileDir(entry.Name)) == directory) ||
        std::find(queueTargets.begin(), queueTargets.end(), name) != queueTargets.end();
    if (bOwnAside && bOwnName) asides.push_back(entry);
  }
  return asides;
}

// Each aside goes once its name holds the new file, and goes back otherwise.
void SettleAsides(const std::vector<TAsideEntry>& asides) {
  TPlatform& os = Platform();
  for (const TAsideEntry& entry : asides) {
    if (os.GetFileAttributesW(entry.Aside) == InvalidFileAttributes) continue;
    // With the new file in place the aside is the old one; without, it goes back.
    if (os.GetFileAttributesW(entry.Name) == InvalidFileAttributes) {
      MoveAsideBack(entry.Aside, entry.Name);
    } else {
      os.SetFileAttributesW(entry.Aside, FileAttributeNormal);
      DeletePath(entry.Aside);
    }
  }
}

// Whether the change is one a run of ours makes: an aside or a kept copy at
// "<name>.uUNDO<digits>", a file moved in from "<name>.uTMP", a file or
// directory made at its name.
bool IsOwnChange(const TUndoJournal::TEntry& change) {
  const std::u16string name = AsciiLower(change.Path), from = AsciiLower(change.From);
  switch (change.Kind) {
    case TUndoJournal::ukAside:
    case TUndoJournal::ukKept: {
      const std::u16string prefix = name + AsciiLower(UndoAsideSuffix);
      return from.size() > prefix.size() && from.starts_with(prefix) &&
             from.find_first_not_of(u"0123456789", prefix.size()) == std::u16string::npos;
    }
    case TUndoJournal::ukMoved: return from == name + AsciiLower(StagedSuffix);
    case TUndoJournal::ukCreated:
    case TUndoJournal::ukDirectoryCreated: return from.empty();
  }
  return false;
}

// The record's all-or-nothing changes of our own form within its main
// program's or current directory.
std::vector<TUndoJournal::TEntry> ChangesWithin(const TRunRecord& record) {
  const TStringList places = {record.Arguments.empty() ? u"" : ExtractFileDir(record.Arguments[0]),
                              record.Directory};
  std::vector<TUndoJournal::TEntry> changes;
  for (const TUndoJournal::TEntry& change : record.Changes)
    if (IsOwnChange(change) && LiesWithin(change.Path, places)) changes.push_back(change);
  return changes;
}

// Puts back those changes of a record whose run cannot go on, latest first,
// telling the report. Gives how many stayed.
std::size_t PutBackChanges(const TRunRecord& record) {
  TRunReport& report = RunState().Report;
  const std::vector<TUndoJournal::TEntry> changes = ChangesWithin(record);
  TUndoJournal journal;
  journal.Begin(changes);
  report.EarlierUndo(record.StartTime, changes.size());
  return journal.Undo(
      [&](const TUndoJournal::TEntry& change, uint32_t error) { report.PutBack(change, error); });
}

// A run that can no longer be finished ends as far as its record allows:
// its sweep's asides settle, and an all-or-nothing run that was whole loses
// its asides, one that was not is put back. False while a change stays.
bool WindUp(const TRunRecord& record) {
  if (record.Arguments.empty()) return true;  // only shortcuts were left
  SettleAsides(OwnAsides(record, ExtractFileDir(record.Arguments[0]), {}));
  if (!record.bWhole) return PutBackChanges(record) == 0;
  TUndoJournal journal;
  journal.Begin(ChangesWithin(record));
  journal.RemoveAsides();
  return true;
}

}  // namespace

bool IsExistingFile(const std::u16string& path) {
  const uint32_t attributes = Platform().GetFileAttributesW(path);
  if (attributes == InvalidFileAttributes || (attributes & FileAttributeDirectory)) return false;
  if (!(attributes & FileAttributeReparsePoint)) return true;
  TFileHandle file(Platform().CreateFileW(path, 0, FileShareRead | FileShareWrite | FileShareDelete,
                                          OpenExisting, 0));
  return file.IsValid();
}

TMutexHandle BeginRecoverableRun(const std::vector<std::u16string>& arguments, bool bLockHeld) {
  TRunState& state = RunState();
  TRecoveryState& recovery = state.Recovery;
  TMutexHandle marker(Platform().CreateMutexW(false, RunMarkerName));
  // A named object could be made by any program of the session: whether this
  // run is the only one of its command line and queue rests on the lock alone.
  if (!bLockHeld) return marker;
  // A record holds one value per line.
  if (HoldsLineBreak(state.QueueFilePath) ||
      std::any_of(arguments.begin(), arguments.end(), HoldsLineBreak))
    return marker;
  const std::u16string directory = StateDirectory();
  if (directory.empty()) return marker;
  const std::u16string identity = IdentityOf(state.QueueFilePath + u"\n" +
                                             ArgumentStringOf(arguments) + u"\n" + state.QueueText);
  recovery.bRecording = true;
  recovery.RecordPath = directory + queue::RunRecordName(std::u16string_view(state.QueueFilePath));
  recovery.Own.Version = 2;
  recovery.Own.Identity = identity;
  recovery.Own.StartTime = Platform().GetSystemTimeAsFileTime();
  recovery.Own.QueuePath = state.QueueFilePath;
  recovery.Own.Arguments = arguments;
  if (const std::u16string current = Platform().GetCurrentDirectoryW(); IsFullPathText(current))
    recovery.Own.Directory = current;
  recovery.QueueTargets = FoldedQueueTargets(state.QueueText);
  const std::optional<std::string> bytes = ReadRecordFile(recovery.RecordPath);
  if (!bytes) return marker;
  recovery.bFound = true;
  TRunRecord record = ParseRunRecord(*bytes);
  // An expired record is replaced by this run's first entry, or removed at its end.
  if (record.Version != 2 || IsExpired(record)) return marker;
  AdoptLinks(record.Links);
  // Progress counts only from a record of this command line and queue.
  if (record.Identity != identity) {
    if (!record.Changes.empty() && !record.bWhole) recovery.ChangesLeft = std::move(record);
    return marker;
  }
  recovery.bResumed = true;
  EnterCutOffDirectory(record.Directory);
  recovery.CutOff = std::move(record);
  // Windows removes a RunOnce entry before it starts it: entered again.
  RegisterForNextLogon();
  return marker;
}

bool IsResumedRun() { return RunState().Recovery.bResumed; }

uint64_t CutOffStartTime() {
  const TRecoveryState& recovery = RunState().Recovery;
  return recovery.bResumed ? recovery.CutOff.StartTime : 0;
}

void BeginQueueLine(std::size_t number, const std::u16string& target) {
  TRecoveryState& recovery = RunState().Recovery;
  recovery.Line = number;
  const auto noted = recovery.CutOff.Stages.find(number);
  recovery.bLineFresh = recovery.bResumed && noted != recovery.CutOff.Stages.end() &&
                        IsExistingFile(target + StagedSuffix);
  // Staged again after a move cut off before its attribute: the file that
  // move left keeps the staged one's, read-only among them, which would
  // refuse the move onto it. Either that file or the one it was to replace
  // stands there, and this run replaces it.
  if (recovery.bLineFresh && noted->second == lsMoving)
    Platform().SetFileAttributesW(target, FileAttributeArchive);
}

TLineStage CutOffStage() {
  const TRecoveryState& recovery = RunState().Recovery;
  if (recovery.bLineFresh) return lsNone;
  const auto stage = recovery.CutOff.Stages.find(recovery.Line);
  return stage == recovery.CutOff.Stages.end() ? lsNone : stage->second;
}

bool CutOffLineFailed() {
  const TRecoveryState& recovery = RunState().Recovery;
  return CutOffStage() >= lsStarted && recovery.CutOff.FailedLines.contains(recovery.Line);
}

std::optional<std::u16string> CutOffCopyName() {
  const TRecoveryState& recovery = RunState().Recovery;
  const auto name = recovery.CutOff.CopyNames.find(recovery.Line);
  if (recovery.bLineFresh || name == recovery.CutOff.CopyNames.end()) return std::nullopt;
  return name->second;
}

std::optional<std::u16string> LostCutOffDirectory() {
  const TRecoveryState& recovery = RunState().Recovery;
  if (!recovery.bDirectoryLost) return std::nullopt;
  return recovery.Own.Directory;
}

std::vector<TAsideEntry> CutOffAsides() {
  const TRecoveryState& recovery = RunState().Recovery;
  return OwnAsides(recovery.CutOff, RunState().MainProgramDir, recovery.QueueTargets);
}

bool NoteKeptLink(const TKeptLink& link) { return Note(LinkEntryText(link)); }

bool NoteLineStage(TLineStage stage, bool bFailed) {
  return Note(StageEntryText(RunState().Recovery.Line, stage, bFailed));
}

void NoteLineMove(const std::u16string& staged) {
  if (RunState().Recovery.bRecording && IsExistingFile(staged)) NoteLineStage(lsMoving);
}

bool NoteLineEnd(bool bFailed) { return NoteLineStage(lsDone, bFailed); }

void NoteRunStart() {
  if (!RunState().Recovery.bWritten) Note("");
}

bool NoteCopyName(const std::u16string& name) {
  return Note(CopyNameEntryText(RunState().Recovery.Line, name));
}

bool NoteAside(const TAsideEntry& aside) {
  if (!Note(AsideEntryText(aside))) return false;
  RunState().Recovery.Asides.push_back(aside);
  return true;
}

bool NoteChanges(const std::vector<TUndoJournal::TEntry>& changes) {
  std::string entries;
  for (const TUndoJournal::TEntry& change : changes) entries += ChangeEntryText(change);
  return !RunState().Recovery.bRecording || Note(entries, RecordClosingRoom);
}

void NoteUndoStarted(const std::u16string& step, const std::u16string& error) {
  Note(UndoStartEntryText(step, error));
}

bool NoteWhole() { return !RunState().Recovery.bRecording || Note(WholeEntryText()); }

void KeepRecordForNextStart() { RunState().Recovery.bKeepRecord = true; }

bool MovedByCutOffRun(const std::u16string& staged, const std::u16string& destination) {
  const std::vector<TUndoJournal::TEntry>& changes = RunState().Recovery.CutOff.Changes;
  return std::any_of(changes.begin(), changes.end(), [&](const TUndoJournal::TEntry& change) {
    return change.Kind == TUndoJournal::ukMoved && AsciiLower(change.From) == AsciiLower(staged) &&
           AsciiLower(change.Path) == AsciiLower(destination) &&
           Platform().GetFileAttributesW(destination) != InvalidFileAttributes;
  });
}

bool PutBackChangesLeft() {
  TRunState& state = RunState();
  TRecoveryState& recovery = state.Recovery;
  if (!recovery.ChangesLeft) return true;
  const TRunRecord& earlier = *recovery.ChangesLeft;
  if (const std::size_t left = PutBackChanges(earlier); left > 0) {
    state.Report.EarlierUndoLeft(earlier.StartTime, earlier.UndoStarted, left);
    recovery.bRecording = false;  // that record stays as it is
    return false;
  }
  // Gone before this run notes anything: its changes are undone for good.
  recovery.ChangesLeft.reset();
  DeletePath(recovery.RecordPath);
  return true;
}

void SettleCutOffAsides() { SettleAsides(CutOffAsides()); }

void EndRecoverableRun(const TKeptLinks& left) {
  TRecoveryState& recovery = RunState().Recovery;
  // Kept whole, with its entry for the next logon: an undo left changes for
  // the next start, or an aside of the sweep still stands (it could not be
  // deleted or moved back) and the next start puts it back or removes it.
  if ((recovery.bKeepRecord && recovery.bWritten) || (recovery.bRecording && IsAsideUnsettled())) {
    recovery = TRecoveryState{};
    return;
  }
  const bool bRecording = recovery.bRecording;
  const std::u16string path = recovery.RecordPath;
  const bool bWritten = recovery.bWritten, bFound = recovery.bFound, bTried = recovery.bTried;
  TRunRecord kept = recovery.Own;
  UnregisterForNextLogon();
  recovery = TRecoveryState{};
  if (!bRecording) return;
  // A run killed while it wrote its record left the fresh file behind, and
  // so did a first write whose fresh file could not be removed at once.
  if (bTried || bFound) RemoveLeftFreshFiles(ExtractFileDir(path));
  if (!left.empty()) {
    // Only the shortcuts: nothing else of the run is left to do, nor to repeat.
    kept.Identity.clear();
    kept.Arguments.clear();
    std::string bytes = RunRecordHeader(kept);
    for (const TKeptLink& link : left) bytes += LinkEntryText(link);
    if (WriteRecordFile(path, bytes)) return;
  }
  // A record there that this run did not write is a cut-off run's, now
  // finished, or an expired one.
  if (bWritten || bFound) DeletePath(path);
}

bool IsUpdateRunInProgress() {
  TMutexHandle marker(Platform().OpenMutexW(Synchronize, false, RunMarkerName));
  // Denied access means it exists too.
  return marker.IsValid() || Platform().GetLastError() != ErrorFileNotFound;
}

bool FinishCutOffRun(
    const std::function<void(const std::vector<std::u16string>& arguments)>& performUpdateRun) {
  if (IsUpdateRunInProgress()) return false;
  TRunState& state = RunState();
  state.ShortcutLink = std::make_unique<TShortcutLink>();
  const std::u16string self = Platform().GetModuleFileNameW();
  const std::u16string directory = StateDirectory();
  if (!directory.empty()) RemoveLeftFreshFiles(directory);
  std::vector<TFoundRecord> records = ReadRecords(directory);
  const auto newest = std::max_element(
      records.begin(), records.end(), [](const TFoundRecord& a, const TFoundRecord& b) {
        return a.bRepeats < b.bRepeats ||
               (a.bRepeats == b.bRepeats && a.Record.StartTime < b.Record.StartTime);
      });
  if (newest != records.end() && newest->bRepeats) {
    const std::vector<TLeftProgram> programs =
        LeftPrograms(LinksLeftHere(newest->Record.Links, self), self);
    const std::vector<std::u16string> arguments = newest->Record.Arguments;
    performUpdateRun(arguments);
    StartPrograms(programs, state.FinishMode == fmNoRestart ? u"" : state.MainProgramPath);
    return true;
  }
  // No run to finish: the shortcuts that any record left here go back.
  for (TFoundRecord& found : ReadFormerRecords()) records.push_back(std::move(found));
  TKeptLinks all;
  for (const TFoundRecord& found : records)
    all.insert(all.end(), found.Record.Links.begin(), found.Record.Links.end());
  const TKeptLinks left = LinksLeftHere(all, self);
  const std::vector<TLeftProgram> programs = LeftPrograms(left, self);
  bool bAnyBack = false;
  for (const TKeptLink& kept : left)
    if (PointKeptLinkBack(kept, self)) bAnyBack = true;
  // A record whose shortcuts are all back and whose run is wound up has
  // nothing left to do.
  for (const TFoundRecord& found : records)
    if (!found.bRepeats && LinksLeftHere(found.Record.Links, self).empty() && WindUp(found.Record))
      DeletePath(found.Path);
  StartPrograms(programs, u"");
  return bAnyBack || !programs.empty();
}

}  // namespace velmor
