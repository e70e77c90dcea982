// Starting a program again for the user: at the signed-in user's level when
// this updater runs elevated and the user's shell does not, otherwise as
// this updater runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmor {

// How Relaunch started the program. Every way but rwUserLevel is WinExec's,
// which starts it at this updater's own level.
enum TRelaunchWay {
  rwUserLevel,          // with a primary copy of the shell's token
  rwNotElevated,        // this updater is not elevated: the program runs as the user already
  rwOwnLevelUnknown,    // this updater's own token cannot be read (Error)
  rwNoShell,            // elevated: no shell window on this desktop
  rwShellElevated,      // elevated: the shell runs elevated too
  rwElevationRequired,  // elevated: the program asks for administrator rights itself
  rwCallFailed,         // elevated: a call on the way failed (FailedCall, Error)
};

struct TRelaunchResult {
  TRelaunchWay Way = rwNotElevated;
  const char16_t* FailedCall = u"";
  uint32_t Error = 0;
  uint32_t WinExecResult = 0;  // the other ways than rwUserLevel: > 31 when started
  bool Started() const { return Way == rwUserLevel || WinExecResult > 31; }
};

// Whether this updater's own token is elevated; nothing when it cannot be
// read.
std::optional<bool> OwnTokenElevation();

// Starts RelaunchCommandLine, shown normally, in this updater's current
// directory, and does not wait for it. The program gets the command line
// that WinExec would give it (converted through the ANSI code page) either
// way.
TRelaunchResult Relaunch(const std::u16string& mainProgramPath,
                         const std::u16string& relaunchArguments);
// The quoted main program path, a space, and the relaunch arguments.
std::u16string RelaunchCommandLine(const std::u16string& mainProgramPath,
                                   const std::u16string& relaunchArguments);

}  // namespace velmor
