#include "services/waits/relaunch.h"

#include "platform/handles.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace velmor {

namespace {

// What CreateProcessWithTokenW needs of the token, and what lets the new
// process's token be set up as the shell's own processes' are.
constexpr uint32_t PrimaryTokenAccess =
    TokenQuery | TokenDuplicate | TokenAssignPrimary | TokenAdjustDefault | TokenAdjustSessionId;

TTokenHandle OpenToken(THandleValue process, uint32_t access) {
  THandleValue token = NullHandleValue;
  return TTokenHandle(Platform().OpenProcessToken(process, access, token) ? token
                                                                          : NullHandleValue);
}

bool ReadElevation(const TTokenHandle& token, bool& bElevated) {
  TTokenElevation elevation;
  if (!Platform().GetTokenInformation(token.Get(), TokenElevation, elevation)) return false;
  bElevated = elevation.TokenIsElevated != 0;
  return true;
}

TRelaunchResult CallFailed(const char16_t* call) {
  return {rwCallFailed, call, Platform().GetLastError()};
}

// A primary copy of the unelevated shell's token; null with the reason in
// why when there is none to be had.
TTokenHandle UnelevatedShellToken(TRelaunchResult& why) {
  TPlatform& os = Platform();
  const std::uintptr_t window = os.GetShellWindow();
  if (window == 0) return why = {rwNoShell}, TTokenHandle();
  uint32_t shellId = 0;
  if (os.GetWindowThreadProcessId(window, shellId) == 0)
    return why = CallFailed(u"GetWindowThreadProcessId"), TTokenHandle();
  TProcessHandle shell(os.OpenProcess(ProcessQueryLimitedInformation, false, shellId));
  if (!shell) return why = CallFailed(u"OpenProcess"), TTokenHandle();
  TTokenHandle token = OpenToken(shell.Get(), TokenDuplicate | TokenQuery);
  if (!token) return why = CallFailed(u"OpenProcessToken"), TTokenHandle();
  bool bElevated = false;
  if (!ReadElevation(token, bElevated))
    return why = CallFailed(u"GetTokenInformation"), TTokenHandle();
  if (bElevated) return why = {rwShellElevated}, TTokenHandle();
  THandleValue primary = NullHandleValue;
  if (!os.DuplicateTokenEx(token.Get(), PrimaryTokenAccess, SecurityImpersonation, TokenPrimary,
                           primary))
    return why = CallFailed(u"DuplicateTokenEx"), TTokenHandle();
  return TTokenHandle(primary);
}

// The start at the user's level (rwUserLevel), or why it was not made.
TRelaunchResult StartAtUserLevel(const std::u16string& commandLine) {
  TPlatform& os = Platform();
  const std::optional<bool> bElevated = OwnTokenElevation();
  if (!bElevated) return {rwOwnLevelUnknown, u"", os.GetLastError()};
  if (!*bElevated) return {rwNotElevated};
  TRelaunchResult why;
  const TTokenHandle token = UnelevatedShellToken(why);
  if (!token) return why;
  // Shown normally, as WinExec shows it; no environment (the user's own is
  // made from the token) and no directory (this updater's current one).
  const TStartupInfo startup{StartfUseshowwindow, SwShownormal};
  TProcessInformation started;
  if (!os.CreateProcessWithTokenW(token.Get(), 0, commandLine, 0, startup, started))
    return os.GetLastError() == ErrorElevationRequired ? TRelaunchResult{rwElevationRequired}
                                                       : CallFailed(u"CreateProcessWithTokenW");
  // Nothing waits for it.
  const TProcessHandle process(started.Process), thread(started.Thread);
  return {rwUserLevel};
}

}  // namespace

std::optional<bool> OwnTokenElevation() {
  const TTokenHandle own = OpenToken(Platform().GetCurrentProcess(), TokenQuery);
  bool bElevated = false;
  if (!own || !ReadElevation(own, bElevated)) return std::nullopt;
  return bElevated;
}

std::u16string RelaunchCommandLine(const std::u16string& mainProgramPath,
                                   const std::u16string& relaunchArguments) {
  return Quoted(mainProgramPath) + u" " + relaunchArguments;
}

TRelaunchResult Relaunch(const std::u16string& mainProgramPath,
                         const std::u16string& relaunchArguments) {
  TPlatform& os = Platform();
  const std::string commandLine =
      os.WideCharToMultiByte(CpAcp, RelaunchCommandLine(mainProgramPath, relaunchArguments));
  TRelaunchResult result = StartAtUserLevel(os.MultiByteToWideChar(CpAcp, commandLine));
  if (result.Way != rwUserLevel) result.WinExecResult = os.WinExec(commandLine, SwShownormal);
  return result;
}

}  // namespace velmor
