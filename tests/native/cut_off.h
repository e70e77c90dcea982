// A run cut off at one operation, as a kill, a logoff or a power cut ends
// it: the fake's hook throws where the process would stop.
#pragma once

#include <cstddef>
#include <string>

#include "app/run_state.h"

namespace velmor {

// Thrown from the fake where the run is cut off; no error type, so that
// nothing in the program catches it.
struct TCutOff {};

// A release runs in a destructor, which cannot throw: a cut that falls on
// one falls on the next operation.
inline bool IsRelease(const std::string& call) {
  for (const char* release : {"CloseHandle", "FindClose", "ShellLink.Release", "CoTaskMemFree",
                              "OleUninitialize", "ReleaseMutex"})
    if (call.starts_with(release)) return true;
  return false;
}

// Runs machine (anything with a fake Os and a Run()) until the first
// operation for which bCut(call) holds that is no release, where the run is
// cut off; gives that operation, or nothing when the run ended uncut.
// bCut sees every operation.
template <class TMachine, class TCut>
std::string CutOffWhere(TMachine& machine, TCut bCut) {
  std::string where;
  machine.Os.OnCall = [&](const std::string& call) {
    if (!bCut(call) || !where.empty() || IsRelease(call)) return;
    where = call;
    throw TCutOff{};
  };
  try {
    machine.Run();
  } catch (const TCutOff&) {
    // The process ends there: the system closes its handles, and its
    // memory, the run state, goes.
    machine.Os.EndProcess();
    ResetRunState();
  }
  machine.Os.OnCall = nullptr;
  return where;
}

// The same at its cut-th operation; nothing when only releases were left
// to cut off at and the run ended.
template <class TMachine>
std::string CutOffAt(TMachine& machine, std::size_t cut) {
  std::size_t seen = 0;
  return CutOffWhere(machine, [&](const std::string&) { return ++seen >= cut; });
}

}  // namespace velmor
