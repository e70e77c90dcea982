#include "app/next_logon.h"

#include <string>

#include "app/command_line.h"
#include "app/run_state.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace velmor {

namespace {

constexpr char16_t RunOnceKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

std::u16string EntryName() { return u"VelmorUpdater." + RunState().Recovery.Identity; }

// This program's path and its arguments, each quoted: the command line
// splits into the same arguments again.
std::u16string RepeatedCommandLine() {
  TPlatform& os = Platform();
  std::u16string line = Quoted(os.GetModuleFileNameW());
  for (const std::u16string& argument : SplitCommandLine(os.GetCommandLineW())) {
    line += u' ';
    line += Quoted(argument);
  }
  return line;
}

}  // namespace

void RegisterForNextLogon() {
  TRecoveryState& recovery = RunState().Recovery;
  if (recovery.LogonEntry) return;
  const std::u16string commandLine = RepeatedCommandLine();
  for (const TRegistryRoot root : {rrLocalMachine, rrCurrentUser}) {
    if (Platform().RegSetKeyValueW(root, RunOnceKey, EntryName(), commandLine) == ErrorSuccess) {
      recovery.LogonEntry = root;
      return;
    }
  }
}

void UnregisterForNextLogon() {
  TRecoveryState& recovery = RunState().Recovery;
  if (!recovery.LogonEntry) return;
  Platform().RegDeleteKeyValueW(*recovery.LogonEntry, RunOnceKey, EntryName());
  recovery.LogonEntry.reset();
}

}  // namespace velmor
