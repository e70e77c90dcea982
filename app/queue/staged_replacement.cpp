#include "app/queue/staged_replacement.h"

#include <iterator>

#include "app/queue/run_recovery.h"
#include "app/queue/undo_journal.h"
#include "app/run_state.h"
#include "platform/handles.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "services/processes/process_control.h"

namespace velmor {

namespace {

constexpr uint32_t KillPauseMilliseconds = 100;
constexpr uint32_t KillBoundMilliseconds = 5000;
constexpr char16_t AsideSuffix[] = u".uOLD";

// Whether the aside's digits name another updater process that runs now:
// the aside is that run's, half way through its move, and not stale.
bool IsAsideOfARunningUpdater(const std::u16string& digits) {
  if (digits.size() > 9) return false;
  uint32_t processId = 0;
  for (const char16_t digit : digits) processId = processId * 10 + (digit - u'0');
  return IsProcessRunning(processId, ExtractFileName(Platform().GetModuleFileNameW()));
}

// The destination whose stale aside name is name (<file>.uOLD<digits>), in
// directory; empty when name is no aside's, or that of a run still going.
std::u16string AsideDestination(const std::u16string& directory, const std::u16string& name) {
  const std::size_t at = AsciiLower(name).rfind(AsciiLower(AsideSuffix));
  const std::size_t digits = at + std::size(AsideSuffix) - 1;
  if (at == std::u16string::npos || at == 0 || digits >= name.size() ||
      name.find_first_not_of(u"0123456789", digits) != std::u16string::npos ||
      IsAsideOfARunningUpdater(name.substr(digits)))
    return {};
  return directory + name.substr(0, at);
}

// A run cut off between the step-aside's two moves left the installed file
// as <destination>.uOLD<n> with nothing at the destination: it goes back
// before anything replaces it. True when one was moved back.
bool MoveStaleAsideBack(const std::u16string& destination) {
  TPlatform& os = Platform();
  const std::u16string directory = ExtractFileDir(destination);
  TFindData found;
  TFindHandle search(os.FindFirstFileW(destination + AsideSuffix + u"*", found));
  if (!search) return false;
  do {
    const std::u16string name = FieldText(found.FileName);
    if (AsciiLower(AsideDestination(directory, name)) == AsciiLower(destination))
      return MoveAsideBack(directory + name, destination);
  } while (os.FindNextFileW(search.Get(), found));
  return false;
}

// The old file back from its aside, tried again as a restore is. When it
// still does not go back, the staged entry takes the name if it can, so that
// the destination is left empty only when neither moves; the aside then
// waits for the next start, for which the record and the next-logon entry
// stay (EndRecoverableRun), and the report says so.
void PutAsideBack(const std::u16string& aside, const std::u16string& destination,
                  const std::u16string& stagedPath) {
  if (MoveAsideBack(aside, destination)) return;
  Platform().MoveFileW(stagedPath, destination);
  RunState().Report.LeftAside(aside);
}

// The kill that precedes a replacement, and the pause that lets the killed
// processes let go of their files.
void KillAndPause(const std::u16string& imageName) {
  const int killed = KillProcessesByName(imageName);
  Platform().Sleep(KillPauseMilliseconds);
  RunState().Report.Killed(imageName, killed);
}

// The move of a line's staged entry: the error, or ErrorSuccess.
uint32_t MoveInPlace(const std::u16string& staged, const std::u16string& destination) {
  TPlatform& os = Platform();
  if (RunState().Undo.IsActive()) return RunState().Undo.MoveIn(staged, destination);
  return os.MoveFileExW(staged, destination, MovefileReplaceExisting) ? ErrorSuccess
                                                                      : os.GetLastError();
}

// The old destination steps aside instead of being deleted first, so that
// a staged entry that cannot move never costs the installed file. The aside
// is made only once its entry is in the run's record: a run cut off
// meanwhile, or one that cannot put the aside back, leaves it to the next
// start, and the record stays until it is settled.
void ReplaceThroughAside(const std::u16string& stagedPath, const std::u16string& destination) {
  TPlatform& os = Platform();
  os.SetFileAttributesW(destination, FileAttributeNormal);
  const std::u16string aside = destination + AsideSuffix + ToDecimal(os.GetCurrentProcessId());
  if (os.GetFileAttributesW(aside) != InvalidFileAttributes || !NoteAside({destination, aside}) ||
      !os.MoveFileW(destination, aside)) {
    // No step-aside (a stale file of the aside's name, no record, a name too
    // long for the aside): one replacing move, which leaves the old file in
    // place when the staged one cannot move.
    os.MoveFileExW(stagedPath, destination, MovefileReplaceExisting);
  } else if (!os.MoveFileW(stagedPath, destination)) {
    PutAsideBack(aside, destination, stagedPath);
  } else if (!DeletePath(aside)) {
    // The old file could not have been deleted (a running image): it stays,
    // unless the new one cannot step back; then the aside waits instead.
    if (os.MoveFileW(destination, stagedPath))
      PutAsideBack(aside, destination, stagedPath);
    else
      RunState().Report.LeftAside(aside);
  }
}

}  // namespace

bool MoveStagedFile(const std::u16string& targetPath, const std::u16string& destination) {
  const std::u16string staged = targetPath + StagedSuffix;
  // All or nothing notes each move as a change of its own.
  if (!RunState().Undo.IsActive()) NoteLineMove(staged);
  const uint32_t error = MoveInPlace(staged, destination);
  const bool bMoved = error == ErrorSuccess;
  RunState().Report.Moved(staged, destination, bMoved);
  if (!bMoved) {
    FailAllOrNothing(u"not moved " + staged + u" onto " + destination, error);
    return false;
  }
  Platform().SetFileAttributesW(destination, FileAttributeArchive);
  return true;
}

void KillUntilGone(const std::u16string& imageName) {
  const uint32_t start = Platform().GetTickCount();
  int killed = 0;
  for (int count = CountProcessesByName(imageName); count > 0;
       count = CountProcessesByName(imageName)) {
    killed += KillProcessesByName(imageName);
    // A process that cannot be terminated would keep the run here for ever.
    if (Platform().GetTickCount() - start >= KillBoundMilliseconds) break;
  }
  RunState().Report.Killed(imageName, killed);
}

bool ReplacePlain(const std::u16string& targetPath) {
  return MoveStagedFile(targetPath, targetPath);
}

bool ReplaceAfterKill(const std::u16string& targetPath) {
  KillAndPause(ExtractFileName(targetPath));
  return MoveStagedFile(targetPath, targetPath);
}

bool ReplaceAfterKillUntilGone(const std::u16string& targetPath) {
  KillUntilGone(ExtractFileName(targetPath));
  Platform().Sleep(KillPauseMilliseconds);
  return MoveStagedFile(targetPath, targetPath);
}

bool ReplaceMainProgram(const std::u16string& targetPath, const std::u16string& mainProgramPath) {
  KillAndPause(ExtractFileName(targetPath));
  return MoveStagedFile(targetPath, mainProgramPath);
}

bool MoveAsideBack(const std::u16string& aside, const std::u16string& destination) {
  TPlatform& os = Platform();
  for (int round = 0; round < RestoreRounds; ++round) {
    if (round > 0) os.Sleep(RestoreRoundPause);
    if (os.MoveFileW(aside, destination)) return true;
  }
  return false;
}

bool DeletePath(const std::u16string& path) {
  TPlatform& os = Platform();
  if (os.DeleteFileW(path)) return true;
  const uint32_t attributes = os.GetFileAttributesW(path);
  const uint32_t linkToDirectory = FileAttributeDirectory | FileAttributeReparsePoint;
  return attributes != InvalidFileAttributes && (attributes & linkToDirectory) == linkToDirectory &&
         os.RemoveDirectoryW(path);
}

void ForceMoveStagedFile(const std::u16string& stagedPath, const std::u16string& destination,
                         uint32_t finalAttributes) {
  TPlatform& os = Platform();
  if (RunState().Undo.IsActive()) {
    const uint32_t error = RunState().Undo.MoveIn(stagedPath, destination);
    if (error != ErrorSuccess)
      FailAllOrNothing(u"not moved " + stagedPath + u" onto " + destination, error);
    os.SetFileAttributesW(destination, finalAttributes);
    return;
  }
  uint32_t attributes = os.GetFileAttributesW(destination);
  if (attributes == InvalidFileAttributes && MoveStaleAsideBack(destination))
    attributes = os.GetFileAttributesW(destination);
  // A directory where a file should be is no old version of it: it stays,
  // and so does the staged entry.
  if (attributes == InvalidFileAttributes)
    os.MoveFileExW(stagedPath, destination, MovefileReplaceExisting);
  else if ((attributes & (FileAttributeDirectory | FileAttributeReparsePoint)) !=
           FileAttributeDirectory)
    ReplaceThroughAside(stagedPath, destination);
  os.SetFileAttributesW(destination, finalAttributes);
}

}  // namespace velmor
