// Waiting for a program to let go of its file.
#pragma once

#include <string>

namespace velmor {

// Takes and dispatches every message waiting for this thread.
void PumpMessages();

// Returns once path can be opened for writing, or once the probe fails for
// a reason other than the file being in use (it is missing, a directory,
// read-only or not writable by this user, and no process of its image name
// runs).
void WaitForFileRelease(const std::u16string& path);

}  // namespace velmor
