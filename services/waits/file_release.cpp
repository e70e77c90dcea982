#include "services/waits/file_release.h"

#include "platform/handles.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "services/processes/process_control.h"

namespace velmor {

void PumpMessages() {
  TMsg msg;
  while (Platform().PeekMessageW(msg, 0, 0, 0, PmRemove)) {
    Platform().TranslateMessage(msg);
    Platform().DispatchMessageW(msg);
  }
}

namespace {

// Only a file held by someone else is worth waiting for; every other
// failure would never clear by waiting.
bool StillInUse(uint32_t error) {
  return error == ErrorSharingViolation || error == ErrorLockViolation;
}

// Windows refuses the running image of a read-only file with access denied,
// as it refuses any read-only file: with that error the wait goes on while
// a process of the file's image name runs. The process list is looked at no
// more often than this.
constexpr uint32_t ProcessLookMilliseconds = 100;
// While the file is in use, whether its holder is a program left suspended at
// its start (which would hold it for ever) is looked at no more often than
// this: the look reads every thread of the system.
constexpr uint32_t SuspendedLookMilliseconds = 1000;

}  // namespace

void WaitForFileRelease(const std::u16string& path) {
  TPlatform& os = Platform();
  const int saved = os.GetThreadPriority(os.GetCurrentThread());
  os.SetThreadPriority(os.GetCurrentThread(), ThreadPriorityLowest);
  TFileHandle probe;
  bool bLooked = false;
  uint32_t lookedAt = 0;
  std::vector<uint32_t> suspended;  // of the file's image name, at the last look
  for (;;) {
    os.Sleep(1);
    PumpMessages();
    probe.Reset(
        os.CreateFileW(path, GenericWrite, FileShareWrite, OpenExisting, FileAttributeNormal));
    if (probe) break;
    const uint32_t error = os.GetLastError();
    const bool bInUse = StillInUse(error);
    if (!bInUse && error != ErrorAccessDenied) break;
    const uint32_t now = os.GetTickCount();
    if (bLooked && now - lookedAt < (bInUse ? SuspendedLookMilliseconds : ProcessLookMilliseconds))
      continue;
    bLooked = true;
    lookedAt = now;
    // A program left suspended at its start would hold the file for ever: it
    // ends here, and the file is probed again.
    if (CountRunningProcessesOfImage(path, suspended) == 0 && !bInUse) break;
  }
  os.SetThreadPriority(os.GetCurrentThread(), saved);
}

}  // namespace velmor
