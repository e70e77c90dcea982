#include "services/processes/process_control.h"

#include <algorithm>
#include <functional>

#include "platform/handles.h"
#include "platform/path_form.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace velmor {

namespace {

// Walks one fresh snapshot and calls visit for every other process whose
// image name matches.
void ForEachMatchingProcess(const std::u16string& name,
                            const std::function<void(uint32_t processId)>& visit) {
  TPlatform& os = Platform();
  const uint32_t self = os.GetCurrentProcessId();
  TSnapshotHandle snapshot(os.CreateToolhelp32Snapshot(Th32csSnapprocess, 0));
  if (!snapshot) return;
  TProcessEntry entry;
  for (bool more = os.Process32FirstW(snapshot.Get(), entry); more;
       more = os.Process32NextW(snapshot.Get(), entry))
    if (entry.ProcessId != self && ImageNameMatches(FieldText(entry.ExeFile), name))
      visit(entry.ProcessId);
}

bool Terminate(uint32_t processId) {
  TProcessHandle process(Platform().OpenProcess(ProcessTerminate, false, processId));
  return process && Platform().TerminateProcess(process.Get(), 0);
}

// Terminates the process only when its image is the file of that path, in
// the system's form.
bool TerminateIfImageOf(uint32_t processId, const std::u16string& imageForm) {
  TPlatform& os = Platform();
  TProcessHandle process(
      os.OpenProcess(ProcessTerminate | ProcessQueryLimitedInformation, false, processId));
  if (!process) return false;
  const std::u16string image = os.QueryFullProcessImageNameW(process.Get());
  return !image.empty() && SystemPathForm(image) == imageForm &&
         os.TerminateProcess(process.Get(), 0);
}

// Whether every thread of the process is suspended. A creator cut off inside
// CreateProcess, after the process was made and before its first thread was
// resumed, leaves it so: it runs no code of its own and never will, yet it
// holds its image file. A thread's count is read by suspending it once more
// and resuming it at once.
bool IsSuspendedThroughout(uint32_t processId) {
  TPlatform& os = Platform();
  TSnapshotHandle snapshot(os.CreateToolhelp32Snapshot(Th32csSnapthread, 0));
  if (!snapshot) return false;
  int suspended = 0;
  TThreadEntry entry;
  for (bool more = os.Thread32First(snapshot.Get(), entry); more;
       more = os.Thread32Next(snapshot.Get(), entry)) {
    if (entry.OwnerProcessId != processId) continue;
    TThreadHandle thread(os.OpenThread(ThreadSuspendResume, false, entry.ThreadId));
    const uint32_t before = thread ? os.SuspendThread(thread.Get()) : SuspendFailed;
    if (before == SuspendFailed) return false;
    os.ResumeThread(thread.Get());
    if (before == 0) return false;
    ++suspended;
  }
  return suspended > 0;
}

}  // namespace

bool ImageNameMatches(const std::u16string& imageName, const std::u16string& name) {
  return AsciiLower(imageName) == AsciiLower(name);
}

int CountProcessesByName(const std::u16string& name) {
  int count = 0;
  ForEachMatchingProcess(name, [&](uint32_t) { ++count; });
  return count;
}

bool IsProcessRunning(uint32_t processId, const std::u16string& name) {
  bool bRunning = false;
  ForEachMatchingProcess(name, [&](uint32_t id) { bRunning = bRunning || id == processId; });
  return bRunning;
}

int KillProcessesByName(const std::u16string& name) {
  int killed = 0;
  ForEachMatchingProcess(name, [&](uint32_t processId) { killed += Terminate(processId); });
  return killed;
}

int CountRunningProcessesOfImage(const std::u16string& imagePath,
                                 std::vector<uint32_t>& suspended) {
  std::vector<uint32_t> seen;
  std::u16string imageForm;  // made at the first process that may be ended
  int count = 0;
  ForEachMatchingProcess(ExtractFileName(imagePath), [&](uint32_t processId) {
    if (IsSuspendedThroughout(processId)) {
      const bool bBefore =
          std::find(suspended.begin(), suspended.end(), processId) != suspended.end();
      if (bBefore && imageForm.empty()) imageForm = SystemPathForm(imagePath);
      if (bBefore && TerminateIfImageOf(processId, imageForm)) return;
      seen.push_back(processId);
    }
    ++count;
  });
  suspended = seen;
  return count;
}

}  // namespace velmor
