#include "app/queue/queue_actions.h"

#include "app/queue/queue_file.h"
#include "app/queue/staged_replacement.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "services/archive/archive_extraction.h"
#include "services/waits/file_release.h"

namespace velmor {

namespace {

std::u16string Quoted(const std::u16string& text) { return u"\"" + text + u"\""; }

// Started hidden; whether the start worked is learned only from the wait.
void Run(const std::u16string& commandLine) {
  Platform().WinExec(Platform().WideCharToMultiByte(CpAcp, commandLine), SwHide);
}

void RunAndWait(const std::u16string& target, const std::u16string& commandLine) {
  Run(commandLine);
  WaitForFileRelease(target);
}

std::u16string WithMainProgram(const std::u16string& target) {
  return Quoted(target) + u" " + Quoted(RunState().MainProgramPath);
}

std::u16string WithMainProgramDirectory(const std::u16string& target) {
  return Quoted(target) + u" " +
         Quoted(u"-d" + MainProgramDirectoryWithoutBackslash(RunState().MainProgramPath));
}

// The first test that holds sets the finish mode; Extra2 counts only in a
// record of exactly five fields.
void ApplyFinishMode(const TQueueRecord& record) {
  auto extra2Is = [&](std::u16string_view word) {
    return record.size() == 5 && IsKeyword(record[qfExtra2], word);
  };
  auto extra1Is = [&](std::u16string_view word) {
    return record.size() >= 4 && IsKeyword(record[qfExtra1], word);
  };
  int& mode = RunState().FinishMode;
  if (extra2Is(u"restart") || extra1Is(u"restart"))
    mode = fmRestart;
  else if (extra2Is(u"norestart") || extra1Is(u"norestart"))
    mode = fmNoRestart;
  else if (extra2Is(u"externsetup") || extra1Is(u"externsetup"))
    mode = fmExternSetup;
}

void PerformMainProgramReplacement(const TQueueRecord& record) {
  const std::u16string& target = record[qfTargetPath];
  ApplyFinishMode(record);
  ReplaceMainProgram(target, RunState().MainProgramPath);
}

void PerformInstallerWithParameters(const TQueueRecord& record) {
  const std::u16string& target = record[qfTargetPath];
  if (!ReplacePlain(target)) return;
  RunAndWait(target, record.size() >= 4 ? Quoted(target) + u" " + record[qfExtra1] : Quoted(target));
}

void PerformInstallerKept(const std::u16string& target) {
  ReplacePlain(target);
  RunAndWait(target, WithMainProgram(target));
}

void PerformSfxAfterMove(const std::u16string& target) {
  if (!ReplacePlain(target)) return;
  RunAndWait(target, WithMainProgramDirectory(target));
}

void PerformSfx(const std::u16string& target) {
  ReplacePlain(target);
  RunAndWait(target, WithMainProgramDirectory(target));
}

// The entries land in the current directory. The archive stays only for
// exactly four fields with "nodelete", whether the extraction worked or not.
void PerformZipArchive(const TQueueRecord& record) {
  const std::u16string& target = record[qfTargetPath];
  if (!ReplacePlain(target)) return;
  ExtractZipArchive(target, u"");
  if (!(record.size() == 4 && IsKeyword(record[qfExtra1], u"nodelete"))) DeletePath(target);
}

void PerformInstaller(const std::u16string& target) {
  ReplacePlain(target);
  RunAndWait(target, WithMainProgram(target));
  DeletePath(target);
}

}  // namespace

std::u16string MainProgramDirectoryWithoutBackslash(const std::u16string& mainProgramPath) {
  std::u16string dir = ExtractFileDir(mainProgramPath);
  if (dir.size() >= 2 && dir.back() == u'\\' && dir[dir.size() - 2] != u':' &&
      dir[dir.size() - 2] != u'\\')
    dir.pop_back();
  return dir;
}

void PerformQueueRecord(const TQueueRecord& record) {
  const std::u16string& target = record[qfTargetPath];
  switch (SelectRecordAction(record)) {
    case TRecordAction::raPlainReplacement: ReplacePlain(target); break;
    case TRecordAction::raMainProgramReplacement: PerformMainProgramReplacement(record); break;
    case TRecordAction::raRandomNameCopy: break;
    case TRecordAction::raReplacementWithShortcut: break;
    case TRecordAction::raInstallerWithParameters: PerformInstallerWithParameters(record); break;
    case TRecordAction::raInstallerKept: PerformInstallerKept(target); break;
    case TRecordAction::raSfxAfterMove: PerformSfxAfterMove(target); break;
    case TRecordAction::raSfx: PerformSfx(target); break;
    case TRecordAction::raZipArchive: PerformZipArchive(record); break;
    case TRecordAction::raInstaller: PerformInstaller(target); break;
    case TRecordAction::raKillThenReplace: ReplaceAfterKillUntilGone(target); break;
    case TRecordAction::raDeleteFile: DeletePath(target); break;
    case TRecordAction::raKillOnly: KillUntilGone(ExtractFileName(target)); break;
    case TRecordAction::raNothing: break;
  }
}

}  // namespace velmor
