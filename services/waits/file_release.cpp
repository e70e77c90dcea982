#include "services/waits/file_release.h"

#include "platform/handles.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace velmor {

namespace {

void PumpMessages() {
  TMsg msg;
  while (Platform().PeekMessageW(msg, 0, 0, 0, PmRemove)) {
    Platform().TranslateMessage(msg);
    Platform().DispatchMessageW(msg);
  }
}

// Only a file held by someone else is worth waiting for; every other
// failure would never clear by waiting.
bool StillInUse(uint32_t error) {
  return error == ErrorSharingViolation || error == ErrorLockViolation;
}

}  // namespace

void WaitForFileRelease(const std::u16string& path) {
  TPlatform& os = Platform();
  const int saved = os.GetThreadPriority(os.GetCurrentThread());
  os.SetThreadPriority(os.GetCurrentThread(), ThreadPriorityLowest);
  TFileHandle probe;
  for (;;) {
    os.Sleep(1);
    PumpMessages();
    probe.Reset(os.CreateFileW(path, GenericWrite, FileShareWrite, OpenExisting,
                               FileAttributeNormal));
    if (probe || !StillInUse(os.GetLastError())) break;
  }
  os.SetThreadPriority(os.GetCurrentThread(), saved);
}

std::u16string RelaunchCommandLine(const std::u16string& mainProgramPath,
                                   const std::u16string& relaunchArguments) {
  return Quoted(mainProgramPath) + u" " + relaunchArguments;
}

uint32_t Relaunch(const std::u16string& mainProgramPath, const std::u16string& relaunchArguments) {
  const std::u16string commandLine = RelaunchCommandLine(mainProgramPath, relaunchArguments);
  return Platform().WinExec(Platform().WideCharToMultiByte(CpAcp, commandLine), SwShownormal);
}

}  // namespace velmor
