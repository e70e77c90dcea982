#include "app/next_logon.h"

#include <string>

#include "app/run_state.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace velmor {

namespace {

constexpr char16_t RunOnceKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

std::u16string EntryName() { return u"VelmorUpdater." + RunState().Recovery.Own.Identity; }

// This program's path and the run's arguments (as its record holds them,
// also for a run that a start without arguments repeats), each quoted: the
// command line splits into the same arguments again.
std::u16string RepeatedCommandLine() {
  std::u16string line = Quoted(Platform().GetModuleFileNameW());
  for (const std::u16string& argument : RunState().Recovery.Own.Arguments) {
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
