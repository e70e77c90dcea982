// One update run at a time per application directory. Two runs started at
// once (a double click on an update button) would otherwise step on each
// other's staged files, asides and installers; with the lock the second
// waits, before it touches anything, until the first has ended, so that the
// two behave as one after the other.
#pragma once

#include <string>

#include "platform/handles.h"
#include "platform/platform.h"

namespace velmor {

class TDirectoryLock {
 public:
  // Waits, for as long as the run that holds it goes on, until this run
  // holds the directory's lock; released when this object goes. A lock that
  // cannot be made is not waited for: the run goes on as without one. One
  // that this run may not open (made by an earlier updater at another
  // level), or a name that another kind of object holds, is held: looked at
  // again until it is gone.
  explicit TDirectoryLock(const std::u16string& directory);
  ~TDirectoryLock();
  TDirectoryLock(const TDirectoryLock&) = delete;
  TDirectoryLock& operator=(const TDirectoryLock&) = delete;

  bool IsHeld() const { return bHeld; }

 private:
  TMutexHandle Mutex;
  bool bHeld = false;
};

// The lock's name: per session, like the run's marker, and the same
// for every spelling of the directory that differs only in A to Z case.
std::u16string DirectoryLockName(const std::u16string& directory);

// What a run needs of the lock, to wait for it and release it, and the
// lock's DACL: SYSTEM and Administrators all, every signed-in user that
// much, so that updaters at either level wait for each other (the default
// DACL of an elevated process grants a process that is not elevated
// nothing).
constexpr uint32_t DirectoryLockAccess = Synchronize | MutexModifyState;
constexpr char16_t DirectoryLockSecurity[] = u"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100001;;;AU)";

}  // namespace velmor
