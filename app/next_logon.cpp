#include "app/next_logon.h"

#include <optional>
#include <string>

#include "app/run_state.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace velmor {

namespace {

constexpr char16_t RunOnceKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
// Windows does not start a Run or RunOnce command line longer than this
// ("Run and RunOnce Registry Keys", Microsoft docs).
constexpr std::size_t RunOnceLimit = 260;

std::u16string EntryName() { return u"VelmorUpdater." + RunState().Recovery.Own.Identity; }

// This program's path and the run's arguments (as its record holds them,
// also for a run that a start without arguments repeats), each quoted: the
// command line splits into the same arguments again.
std::u16string RepeatedCommandLine(const std::u16string& self) {
  std::u16string line = self;
  for (const std::u16string& argument : RunState().Recovery.Own.Arguments) {
    line += u' ';
    line += Quoted(argument);
  }
  return line;
}

std::u16string TooLong(const std::u16string& what, std::size_t length) {
  return what + u" has " + ToDecimal(length) + u" characters, more than the " +
         ToDecimal(RunOnceLimit) + u" Windows starts";
}

// The entry's command line: the run's own when Windows starts one that
// long; else this program alone, whose start without arguments finishes the
// newest cut-off run from its record; nothing when not even that fits. The
// report says when it is not the run's own.
std::optional<std::u16string> EntryCommandLine() {
  const std::u16string self = Quoted(Platform().GetModuleFileNameW());
  const std::u16string repeated = RepeatedCommandLine(self);
  if (repeated.size() <= RunOnceLimit) return repeated;
  TRunReport& report = RunState().Report;
  if (self.size() > RunOnceLimit) {
    report.NextLogon(u"not entered: " + TooLong(u"this program's path alone", self.size()));
    return std::nullopt;
  }
  report.NextLogon(u"entered as a start without arguments: " +
                   TooLong(u"the run's command line", repeated.size()));
  return self;
}

}  // namespace

void RegisterForNextLogon() {
  TRecoveryState& recovery = RunState().Recovery;
  if (recovery.bLogonEntryTried) return;
  recovery.bLogonEntryTried = true;
  const std::optional<std::u16string> commandLine = EntryCommandLine();
  if (!commandLine) return;
  uint32_t error = ErrorSuccess;
  for (const TRegistryRoot root : {rrLocalMachine, rrCurrentUser}) {
    error = Platform().RegSetKeyValueW(root, RunOnceKey, EntryName(), *commandLine);
    if (error == ErrorSuccess) {
      recovery.LogonEntry = root;
      return;
    }
  }
  RunState().Report.NextLogon(u"not entered: " + WindowsErrorText(error));
}

void UnregisterForNextLogon() {
  TRecoveryState& recovery = RunState().Recovery;
  if (!recovery.LogonEntry) return;
  Platform().RegDeleteKeyValueW(*recovery.LogonEntry, RunOnceKey, EntryName());
  recovery.LogonEntry.reset();
}

}  // namespace velmor
