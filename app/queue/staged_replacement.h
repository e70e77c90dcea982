// Putting a staged file ("<destination>.uTMP") in place of its destination.
#pragma once

#include <cstdint>
#include <string>

namespace velmor {

inline constexpr char16_t StagedSuffix[] = u".uTMP";

// An old file that does not go back at once (a scanner's brief hold, a call
// that fails once) is tried again, this many rounds this far apart.
inline constexpr int RestoreRounds = 4;
inline constexpr uint32_t RestoreRoundPause = 250;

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
// attributes, steps aside as <destination>.uOLD<process id> once the run's
// record names that aside, the staged entry takes its place and the aside
// is deleted; finalAttributes are set on whatever stands at the destination.
// When the staged entry cannot be moved, or the aside cannot be deleted (a
// running image), the old file goes back (tried again as a restore is); an
// aside that still cannot go back yields its name to the staged entry if
// that can move, and keeps the record for the next start. Without a
// step-aside (no record, a stale file of the aside's name) the staged entry
// replaces the destination in one move. A directory at the destination
// stays, and so does the staged entry. A destination that is missing while
// an earlier run's <destination>.uOLD<n> stands beside it gets that file
// back first (tried again as above).
void ForceMoveStagedFile(const std::u16string& stagedPath, const std::u16string& destination,
                         uint32_t finalAttributes);

// MoveFileW(aside, destination), tried again as above; false with the last
// error when it never went.
bool MoveAsideBack(const std::u16string& aside, const std::u16string& destination);

// DeleteFileW, or RemoveDirectoryW for a link to a directory.
bool DeletePath(const std::u16string& path);

}  // namespace velmor
