#include "app/directory_lock.h"

#include "platform/platform.h"
#include "platform/text.h"
#include "services/waits/file_release.h"

namespace velmor {

std::u16string DirectoryLockName(const std::u16string& directory) {
  return u"Local\\VelmorUpdater.Directory." + HashName(AsciiLower(directory));
}

TDirectoryLock::TDirectoryLock(const std::u16string& directory)
    : Mutex(Platform().CreateMutexW(false, DirectoryLockName(directory))) {
  if (!Mutex) return;
  // Messages are answered meanwhile: a program that broadcasts one would
  // otherwise wait for this run as long as it waits.
  for (;;) {
    const uint32_t result = Platform().MsgWaitForMultipleObjects(Mutex.Get(), Infinite);
    // Abandoned: the other run was cut off, which is this run's to finish.
    if (result == WaitObject0 || result == WaitAbandoned) {
      bHeld = true;
      return;
    }
    if (result != WaitObject0 + 1) return;
    PumpMessages();
  }
}

TDirectoryLock::~TDirectoryLock() {
  if (bHeld) Platform().ReleaseMutex(Mutex.Get());
}

}  // namespace velmor
