#include "app/queue/queue_actions.h"

#include "app/queue/queue_file.h"
#include "app/queue/run_record.h"
#include "app/queue/run_recovery.h"
#include "app/queue/shortcut_retarget.h"
#include "app/queue/staged_replacement.h"
#include "app/queue/undo_journal.h"
#include "app/random.h"
#include "app/run_state.h"
#include "platform/handles.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "services/archive/archive_extraction.h"
#include "services/waits/file_release.h"

namespace velmor {

namespace {

// Whether the cut-off run got past this line's move: it noted the move (as
// a line's or, all or nothing, as a change), its staged file is gone and the
// target there; or its program already started. A move cut off before it
// set the archive attribute (a staged read-only file could not be deleted
// after its extraction) gets it now.
bool CutOffAfterMove(const std::u16string& target) {
  const TLineStage stage = CutOffStage();
  if (stage >= lsStarted) return true;
  const std::u16string staged = target + StagedSuffix;
  if (IsExistingFile(staged) || !IsExistingFile(target) ||
      (stage != lsMoving && !MovedByCutOffRun(staged, target)))
    return false;
  Platform().SetFileAttributesW(target, FileAttributeArchive);
  return true;
}

// The move of a line whose later steps a plain second run would not make,
// since its staged file is gone by then: counted as done when the cut-off
// run made it (the move notes itself).
bool ReplaceBeforeFollowUps(const std::u16string& target, bool (*replace)(const std::u16string&)) {
  return CutOffAfterMove(target) || replace(target);
}

// Started hidden; the run goes on whether the start worked or not.
void Run(const std::u16string& commandLine) {
  RunState().Report.Started(
      commandLine, Platform().WinExec(Platform().WideCharToMultiByte(CpAcp, commandLine), SwHide));
}

void WaitForRelease(const std::u16string& target) {
  RunState().Report.WaitStarted(target);
  WaitForFileRelease(target);
  RunState().Report.WaitEnded(target);
}

// A program runs at least once: its start is noted before it, its end after
// its wait, and a cut-off run's start without an end is made again once a
// still-running instance has let go of its file, unless the program has
// deleted itself meanwhile: then it ran.
void RunAndWait(const std::u16string& target, const std::u16string& commandLine) {
  const TLineStage stage = CutOffStage();
  if (stage >= lsFinished) return;
  const TRunReport& report = RunState().Report;
  if (stage == lsStarted) {
    WaitForRelease(target);
    if (!IsExistingFile(target)) {
      NoteLineStage(lsFinished, report.LineFailed());
      return;
    }
  }
  // All or nothing: a program that deletes itself can still be staged again.
  RunState().Undo.KeepCopy(target);
  NoteLineStage(lsStarted, report.LineFailed());
  Run(commandLine);
  WaitForRelease(target);
  NoteLineStage(lsFinished, report.LineFailed());
}

// In an all-or-nothing run the file steps aside instead, and a file that
// is there but does not go ends the run's work.
void Delete(const std::u16string& path) {
  TRunState& state = RunState();
  if (!state.Undo.IsActive()) return state.Report.Deleted(path, DeletePath(path));
  const uint32_t error = state.Undo.StepAside(path);
  state.Report.Deleted(path, error == ErrorSuccess);
  if (error != ErrorSuccess && error != ErrorFileNotFound)
    FailAllOrNothing(u"not deleted " + path, error);
}

// A file that make writes at path (a copy, a shortcut). In an all-or-nothing
// run what stood there steps aside first and the new file is noted; an old
// file that cannot step aside ends the run's work.
bool MakeFile(const std::u16string& path, const std::function<bool()>& make) {
  TUndoJournal& journal = RunState().Undo;
  if (!journal.IsActive()) return make();
  const uint32_t error = journal.BeforeWriting(path, false);
  if (error != ErrorSuccess) FailAllOrNothing(u"not replaced " + path, error);
  return make();
}

bool CreateUserDesktopLink(const std::u16string& target, const std::u16string& link) {
  return MakeFile(
      link, [&] { return RunState().ShortcutLink->CreateDesktopLink(target, u"", link, u""); });
}

// Points the shortcuts of target on both desktops, all-users first, at this
// program and keeps each with the target it had, for whatever ends the run
// to point it back. A later step adds its own. Each is written only once it
// is safely in the run's record, so that a cut-off run leaves none behind,
// and only while it still points at target: another run may have taken it
// since the lookup.
void KeepLinks(const std::u16string& target) {
  TRunState& state = RunState();
  const std::u16string self = Platform().GetModuleFileNameW();
  if (!FitsShortcutTarget(self)) return;
  TStringList found;  // each lookup empties it, so the kept list gathers apart
  const auto keepFound = [&] {
    for (const std::u16string& link : found) {
      const std::optional<std::u16string> former = ReadShortcutTarget(link);
      // One that does not load is not written either.
      if (!former || AsciiLower(Trim(*former)) != AsciiLower(target)) continue;
      const TKeptLink kept{link, *former};
      if (!NoteKeptLink(kept)) continue;
      const bool bWritten = WriteShortcutTarget(link, self);
      state.Report.ShortcutRetargeted(link, self, bWritten);
      if (bWritten) state.KeptLinks.push_back(kept);
    }
  };
  state.ShortcutLink->GetFileCommonDesktopLinkFileName(target, found, false);
  keepFound();
  state.ShortcutLink->GetFileUserDesktopLinkFileName(target, found, false);
  keepFound();
}

void PerformMainProgramReplacement(const TQueueRecord& record) {
  const std::u16string& target = record[qfTargetPath];
  if (AsksToKeepLinks(record)) KeepLinks(target);
  RunState().FinishMode = FinishModeAfter(record, RunState().FinishMode);
  ReplaceMainProgram(target, RunState().MainProgramPath);
}

std::u16string UserDesktopLinkPath(const std::u16string& linkName) {
  return FieldText(RunState().ShortcutLink->UserDesktopDirectory) + u"\\" + linkName;
}

// Whether name is a dated copy's of target: the stem, digits, ".exe".
bool IsDatedCopyOf(const std::u16string& name, const std::u16string& target) {
  const std::u16string stem = AsciiLower(DatedCopyStem(target)), folded = AsciiLower(name);
  return folded.size() > stem.size() + 4 && folded.starts_with(stem) && folded.ends_with(u".exe") &&
         folded.find_first_not_of(u"0123456789", stem.size()) == folded.size() - 4;
}

// The name the cut-off run chose, or a new one, noted before the copy.
std::u16string DatedCopyName(const std::u16string& target) {
  const std::optional<std::u16string> chosen = CutOffCopyName();
  if (chosen && IsDatedCopyOf(*chosen, target)) return *chosen;
  TSystemTime today;
  Platform().GetLocalTime(today);
  const std::u16string copy = DatedCopyPath(target, today, Random(1000));
  NoteCopyName(copy);
  return copy;
}

void PerformRandomNameCopy(const TQueueRecord& record) {
  const std::u16string& target = record[qfTargetPath];
  TRunReport& report = RunState().Report;
  if (!CutOffAfterMove(target)) {
    if (!IsExistingFile(target + StagedSuffix)) return report.NothingToMove(target + StagedSuffix);
    if (!ReplaceBeforeFollowUps(target, ReplaceAfterKill)) return;
  }
  const std::u16string copy = DatedCopyName(target);
  report.Copied(target, copy,
                MakeFile(copy, [&] { return Platform().CopyFileW(target, copy, false); }));
  // Extra1 is read only now: a record without it ends the run after the copy.
  const std::u16string link = UserDesktopLinkPath(RecordField(record, qfExtra1));
  report.ShortcutCreated(link, copy, CreateUserDesktopLink(copy, link));
}

// The shortcut is made whether the move worked or not.
void PerformReplacementWithShortcut(const TQueueRecord& record) {
  const std::u16string& target = record[qfTargetPath];
  ReplaceAfterKill(target);
  const std::u16string link = UserDesktopLinkPath(record[qfActionWord]);
  RunState().Report.ShortcutCreated(link, target, CreateUserDesktopLink(target, link));
}

void PerformInstallerWithParameters(const TQueueRecord& record) {
  const std::u16string& target = record[qfTargetPath];
  if (!ReplaceBeforeFollowUps(target, ReplacePlain)) return;
  RunAndWait(target, ParameterInstallerCommandLine(record));
}

void PerformInstallerKept(const std::u16string& target) {
  ReplaceBeforeFollowUps(target, ReplacePlain);
  RunAndWait(target, InstallerCommandLine(target, RunState().MainProgramPath));
}

void PerformSfxAfterMove(const std::u16string& target) {
  if (!ReplaceBeforeFollowUps(target, ReplacePlain)) return;
  RunAndWait(target, SfxCommandLine(target, RunState().MainProgramPath));
}

void PerformSfx(const std::u16string& target) {
  ReplaceBeforeFollowUps(target, ReplacePlain);
  RunAndWait(target, SfxCommandLine(target, RunState().MainProgramPath));
}

// The entries land in the current directory. An archive whose extraction
// failed stays, since it may be the only copy of what it holds; one that
// worked stays only for exactly four fields with "nodelete".
void PerformZipArchive(const TQueueRecord& record) {
  const std::u16string& target = record[qfTargetPath];
  if (!ReplaceBeforeFollowUps(target, ReplacePlain)) return;
  // An extraction whose end is not noted is made again; a failed one keeps
  // its archive and notes no end.
  if (CutOffStage() < lsFinished) {
    NoteLineStage(lsStarted);
    TUndoJournal& journal = RunState().Undo;
    TExtractionOutcome outcome;
    const std::optional<std::u16string> lost = LostCutOffDirectory();
    if (lost) outcome.Message = u"the cut-off run's directory " + *lost + u" cannot be entered";
    const bool bExtracted = !lost && ExtractZipArchive(
                                         target, u"", &outcome,
                                         [](uint64_t written, uint64_t total) {
                                           RunState().Progress.Extracting(written, total);
                                         },
                                         journal.IsActive() ? &journal : nullptr);
    RunState().Report.Extracted(target, bExtracted, outcome.Files, outcome.Message);
    if (!bExtracted) {
      // All or nothing: the undo puts the archive back under its staged name.
      FailAllOrNothing(u"not extracted " + target + u": " +
                       (outcome.Message.empty() ? u"not a zip archive" : outcome.Message));
      return RunState().Report.KeptAfterFailure(target);
    }
    NoteLineStage(lsFinished);
  }
  if (!KeepsZipArchive(record)) Delete(target);
}

void PerformInstaller(const std::u16string& target) {
  ReplaceBeforeFollowUps(target, ReplacePlain);
  RunAndWait(target, InstallerCommandLine(target, RunState().MainProgramPath));
  Delete(target);
}

// The name of the line that resolves in the current directory, if any: its
// file's, unless a full path; for a self-extractor, the main program's that
// it extracts beside. A zip line extracts there too, and says so itself.
std::optional<std::u16string> NameRelativeToDirectory(TRecordAction action,
                                                      const std::u16string& target) {
  switch (action) {
    case TRecordAction::raKillOnly:  // an image name
    case TRecordAction::raReport:
    case TRecordAction::raProgressWindow:
    case TRecordAction::raAllOrNothing:
    case TRecordAction::raNothing: return std::nullopt;
    case TRecordAction::raSfxAfterMove:
    case TRecordAction::raSfx:
      if (!IsFullPathText(RunState().MainProgramPath)) return RunState().MainProgramPath;
      break;
    default: break;
  }
  if (IsFullPathText(target)) return std::nullopt;
  return target;
}

// The actions whose steps after the move hang on it: a second run would
// find the staged file gone and not make them, so a cut-off run's record
// tells how far each such line got.
bool HasFollowUps(TRecordAction action) {
  switch (action) {
    case TRecordAction::raRandomNameCopy:
    case TRecordAction::raInstallerWithParameters:
    case TRecordAction::raInstallerKept:
    case TRecordAction::raSfxAfterMove:
    case TRecordAction::raSfx:
    case TRecordAction::raZipArchive:
    case TRecordAction::raInstaller: return true;
    default: return false;
  }
}

}  // namespace

bool KeepsZipArchive(const TQueueRecord& record) {
  return record.size() == 4 && IsKeyword(record[qfExtra1], u"nodelete");
}

// Extra2 counts only in a record of exactly five fields; "restart" in either
// field wins over "norestart", which wins over "externsetup".
int FinishModeAfter(const TQueueRecord& record, int mode) {
  auto extra2Is = [&](std::u16string_view word) {
    return record.size() == 5 && IsKeyword(record[qfExtra2], word);
  };
  auto extra1Is = [&](std::u16string_view word) {
    return record.size() >= 4 && IsKeyword(record[qfExtra1], word);
  };
  if (extra2Is(u"restart") || extra1Is(u"restart")) return fmRestart;
  if (extra2Is(u"norestart") || extra1Is(u"norestart")) return fmNoRestart;
  if (extra2Is(u"externsetup") || extra1Is(u"externsetup")) return fmExternSetup;
  return mode;
}

std::u16string InstallerCommandLine(const std::u16string& target,
                                    const std::u16string& mainProgramPath) {
  return Quoted(target) + u" " + Quoted(mainProgramPath);
}

std::u16string SfxCommandLine(const std::u16string& target, const std::u16string& mainProgramPath) {
  return Quoted(target) + u" " +
         Quoted(u"-d" + MainProgramDirectoryWithoutBackslash(mainProgramPath));
}

std::u16string ParameterInstallerCommandLine(const TQueueRecord& record) {
  const std::u16string& target = record[qfTargetPath];
  return record.size() >= 4 ? Quoted(target) + u" " + record[qfExtra1] : Quoted(target);
}

std::u16string MainProgramDirectoryWithoutBackslash(const std::u16string& mainProgramPath) {
  std::u16string dir = ExtractFileDir(mainProgramPath);
  if (dir.size() >= 2 && dir.back() == u'\\' && dir[dir.size() - 2] != u':' &&
      dir[dir.size() - 2] != u'\\')
    dir.pop_back();
  return dir;
}

std::u16string DatedCopyStem(const std::u16string& target) {
  const std::u16string name = ExtractFileName(target);
  return ExtractFileDir(target) + name.substr(0, name.rfind(u'.'));
}

std::u16string DatedCopyPath(const std::u16string& target, const TSystemTime& date,
                             uint32_t number) {
  return DatedCopyStem(target) + TwoDigits(date.Year) + TwoDigits(date.Month) +
         TwoDigits(date.Day) + ToDecimal(number) + u".exe";
}

void PerformQueueRecord(const TQueueRecord& record) {
  const std::u16string& target = record[qfTargetPath];
  const TRecordAction action = SelectRecordAction(record);
  // A line the cut-off run finished is not made again: its dated copy, its
  // extraction or its installer would come twice.
  if (HasFollowUps(action) && CutOffStage() == lsDone) return;
  // Made elsewhere it would change another directory's files; its end is
  // not noted, so a start that can enter the directory still makes it.
  if (const std::optional<std::u16string> lost = LostCutOffDirectory())
    if (const std::optional<std::u16string> name = NameRelativeToDirectory(action, target)) {
      RunState().Report.NotMadeElsewhere(*name, *lost);
      return FailAllOrNothing(u"not made: " + *name + u" is relative to the directory " + *lost +
                              u", which cannot be entered");
    }
  switch (action) {
    case TRecordAction::raPlainReplacement: ReplacePlain(target); break;
    case TRecordAction::raMainProgramReplacement: PerformMainProgramReplacement(record); break;
    case TRecordAction::raRandomNameCopy: PerformRandomNameCopy(record); break;
    case TRecordAction::raReplacementWithShortcut: PerformReplacementWithShortcut(record); break;
    case TRecordAction::raInstallerWithParameters: PerformInstallerWithParameters(record); break;
    case TRecordAction::raInstallerKept: PerformInstallerKept(target); break;
    case TRecordAction::raSfxAfterMove: PerformSfxAfterMove(target); break;
    case TRecordAction::raSfx: PerformSfx(target); break;
    case TRecordAction::raZipArchive: PerformZipArchive(record); break;
    case TRecordAction::raInstaller: PerformInstaller(target); break;
    case TRecordAction::raKillThenReplace: ReplaceAfterKillUntilGone(target); break;
    case TRecordAction::raDeleteFile: Delete(target); break;
    case TRecordAction::raKillOnly: KillUntilGone(ExtractFileName(target)); break;
    case TRecordAction::raReport: break;          // opened when the queue was loaded
    case TRecordAction::raProgressWindow: break;  // made when the queue was loaded
    case TRecordAction::raAllOrNothing: break;    // read before the first line
    case TRecordAction::raNothing: break;
  }
  if (HasFollowUps(action)) NoteLineEnd(RunState().Report.LineFailed());
}

}  // namespace velmor
