#include "services/processes/process_control.h"

#include <functional>

#include "platform/handles.h"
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
  ForEachMatchingProcess(name, [&](uint32_t processId) {
    TProcessHandle process(Platform().OpenProcess(ProcessTerminate, false, processId));
    if (process && Platform().TerminateProcess(process.Get(), 0)) ++killed;
  });
  return killed;
}

}  // namespace velmor
