// A run that keeps a recovery record is entered in Windows' RunOnce key with
// its own command line, so that the next logon finishes it when it is cut
// off (a logoff, a power cut); the entry goes when the run ends, however it
// ends. The machine's key when this process may write it (the elevated
// updater), else the user's.
#pragma once

namespace velmor {

// Enters the run under its identity, once; the key it used is kept in the
// run state. A key that cannot be written leaves the run as it was.
void RegisterForNextLogon();
void UnregisterForNextLogon();

}  // namespace velmor
