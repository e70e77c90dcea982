#include "app/queue/staged_replacement.h"

#include "platform/platform.h"
#include "platform/text.h"
#include "services/processes/process_control.h"

namespace velmor {

namespace {

constexpr uint32_t KillPauseMilliseconds = 100;
constexpr uint32_t KillBoundMilliseconds = 5000;

}  // namespace

bool MoveStagedFile(const std::u16string& targetPath, const std::u16string& destination) {
  if (!Platform().MoveFileExW(targetPath + StagedSuffix, destination, MovefileReplaceExisting))
    return false;
  Platform().SetFileAttributesW(destination, FileAttributeArchive);
  return true;
}

void KillUntilGone(const std::u16string& imageName) {
  const uint32_t start = Platform().GetTickCount();
  for (int count = CountProcessesByName(imageName); count > 0;
       count = CountProcessesByName(imageName)) {
    KillProcessesByName(imageName);
    // A process that cannot be terminated would keep the run here for ever.
    if (Platform().GetTickCount() - start >= KillBoundMilliseconds) break;
  }
}

bool ReplacePlain(const std::u16string& targetPath) {
  return MoveStagedFile(targetPath, targetPath);
}

bool ReplaceAfterKill(const std::u16string& targetPath) {
  KillProcessesByName(ExtractFileName(targetPath));
  Platform().Sleep(KillPauseMilliseconds);
  return MoveStagedFile(targetPath, targetPath);
}

bool ReplaceAfterKillUntilGone(const std::u16string& targetPath) {
  KillUntilGone(ExtractFileName(targetPath));
  Platform().Sleep(KillPauseMilliseconds);
  return MoveStagedFile(targetPath, targetPath);
}

bool ReplaceMainProgram(const std::u16string& targetPath, const std::u16string& mainProgramPath) {
  KillProcessesByName(ExtractFileName(targetPath));
  Platform().Sleep(KillPauseMilliseconds);
  return MoveStagedFile(targetPath, mainProgramPath);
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
  os.SetFileAttributesW(destination, FileAttributeNormal);
  // The old destination steps aside instead of being deleted first, so that
  // a staged entry that cannot move never costs the installed file.
  const std::u16string aside = destination + u".uOLD" + ToDecimal(os.GetCurrentProcessId());
  const bool bAside = os.MoveFileW(destination, aside);
  if (os.MoveFileW(stagedPath, destination)) {
    if (bAside && !DeletePath(aside)) {
      // The old file could not have been deleted (a running image): it stays.
      os.MoveFileW(destination, stagedPath);
      os.MoveFileW(aside, destination);
    }
  } else if (bAside) {
    os.MoveFileW(aside, destination);
  }
  os.SetFileAttributesW(destination, finalAttributes);
}

}  // namespace velmor
