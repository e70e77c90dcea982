// Counting and terminating processes by the file name of their image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmor {

// Image names compare with A to Z folded, whole and exact otherwise. This
// process itself is never counted or terminated, so a queue line naming the
// updater's own image cannot end the run halfway.
int CountProcessesByName(const std::u16string& name);
// Returns how many it terminated.
int KillProcessesByName(const std::u16string& name);

// CountProcessesByName of the image file's name, but a process whose every
// thread is suspended now and was at the look before (suspended holds the
// ids that look found), and whose image is that very file, is terminated and
// not counted: a creator cut off inside CreateProcess leaves one so, running
// no code of its own for ever, while one being created is suspended only for
// a moment. A process of the same name run from elsewhere, or whose image
// this process may not read, is never ended here. suspended gets the ids
// this look found.
int CountRunningProcessesOfImage(const std::u16string& imagePath, std::vector<uint32_t>& suspended);

// Whether another process of that id runs with that image name.
bool IsProcessRunning(uint32_t processId, const std::u16string& name);

// Whether an image name matches name under that comparison.
bool ImageNameMatches(const std::u16string& imageName, const std::u16string& name);

}  // namespace velmor
