#include "app/directory_lock.h"

#include "platform/platform.h"
#include "platform/text.h"
#include "services/waits/file_release.h"

namespace velmor {

std::u16string DirectoryLockName(const std::u16string& directory) {
  return u"Local\\VelmorUpdater.Directory." + HashName(AsciiLower(directory));
}

namespace {

// How often a lock that this run may not open is looked at again.
constexpr uint32_t DeniedLockPollMs = 250;

THandleValue OpenLock(const std::u16string& name) {
  for (;;) {
    const THandleValue mutex =
        Platform().CreateMutexExW(name, DirectoryLockAccess, DirectoryLockSecurity);
    if (mutex) return mutex;
    // Refused, or the name is another kind of object's (which any program of
    // the session could make): held, as a run that went on without the lock
    // would go on beside another.
    const uint32_t error = Platform().GetLastError();
    if (error != ErrorAccessDenied && error != ErrorInvalidHandle) return mutex;
    Platform().Sleep(DeniedLockPollMs);
    PumpMessages();
  }
}

}  // namespace

TDirectoryLock::TDirectoryLock(const std::u16string& directory)
    : Mutex(OpenLock(DirectoryLockName(directory))) {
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
