// Counting and terminating processes by the file name of their image.
#pragma once

#include <cstdint>
#include <string>

namespace velmor {

// Image names compare with A to Z folded, whole and exact otherwise. This
// process itself is never counted or terminated, so a queue line naming the
// updater's own image cannot end the run halfway.
int CountProcessesByName(const std::u16string& name);
// Returns how many it terminated.
int KillProcessesByName(const std::u16string& name);

// CountProcessesByName, after terminating those whose every thread is
// suspended, as a process is left whose creator was cut off inside
// CreateProcess: it runs no code of its own and never will.
int CountRunningProcessesByName(const std::u16string& name);

// Whether another process of that id runs with that image name.
bool IsProcessRunning(uint32_t processId, const std::u16string& name);

// Whether an image name matches name under that comparison.
bool ImageNameMatches(const std::u16string& imageName, const std::u16string& name);

}  // namespace velmor
