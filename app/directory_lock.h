// One update run at a time per application directory. Two runs started at
// once (a double click on an update button) would otherwise step on each
// other's staged files, asides and installers; with the lock the second
// waits, before it touches anything, until the first has ended, so that the
// two behave as one after the other.
#pragma once

#include <string>

#include "platform/handles.h"

namespace velmor {

class TDirectoryLock {
 public:
  // Waits, for as long as the run that holds it goes on, until this run
  // holds the directory's lock; released when this object goes. A lock that cannot be made is not
  // waited for: the run goes on as without one.
  explicit TDirectoryLock(const std::u16string& directory);
  ~TDirectoryLock();
  TDirectoryLock(const TDirectoryLock&) = delete;
  TDirectoryLock& operator=(const TDirectoryLock&) = delete;

  bool IsHeld() const { return bHeld; }

 private:
  TMutexHandle Mutex;
  bool bHeld = false;
};

// The lock's name: per session, like the run's other markers, and the same
// for every spelling of the directory that differs only in A to Z case.
std::u16string DirectoryLockName(const std::u16string& directory);

}  // namespace velmor
