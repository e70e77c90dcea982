// Putting a staged file ("<destination>.uTMP") in place of its destination.
#pragma once

#include <cstdint>
#include <string>

namespace velmor {

inline constexpr char16_t StagedSuffix[] = u".uTMP";

// MoveFileExW(targetPath + ".uTMP", destination, MOVEFILE_REPLACE_EXISTING);
// on success the destination gets the archive attribute only.
bool MoveStagedFile(const std::u16string& targetPath, const std::u16string& destination);

// Kills until no process of that image is left, or until about five seconds
// of attempts have passed (a process that cannot be terminated).
void KillUntilGone(const std::u16string& imageName);

// The variants a queue action chooses from.
bool ReplacePlain(const std::u16string& targetPath);
bool ReplaceAfterKill(const std::u16string& targetPath);
bool ReplaceAfterKillUntilGone(const std::u16string& targetPath);
bool ReplaceMainProgram(const std::u16string& targetPath, const std::u16string& mainProgramPath);

// The forced form of the sweep: the old destination is cleared of its
// attributes, the staged entry takes its place, and finalAttributes are set
// on whatever stands at the destination. When the staged entry cannot be
// moved, the old destination stays, unless the old destination cannot step
// aside as <destination>.uOLD<process id>: then it is deleted first, as in
// the plain form. A destination that is missing while an earlier run's
// <destination>.uOLD<n> stands beside it gets that file back first.
void ForceMoveStagedFile(const std::u16string& stagedPath, const std::u16string& destination,
                         uint32_t finalAttributes);

// DeleteFileW, or RemoveDirectoryW for a link to a directory.
bool DeletePath(const std::u16string& path);

}  // namespace velmor
