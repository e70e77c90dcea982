// The fleet: machines and updates generated from a seed, run over the fake
// Windows with faults injected at random operations, and checked against
// named invariants. A violation is cut down to the smallest case that still
// shows it and printed as a row for tests/fleet/fleet_test.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmor::fleet {

// A program running on the machine: the application, a tool the queue
// kills, or another program that holds one of the application's files.
struct TProcessCase {
  std::u16string Image;     // the image file it runs
  bool bTerminable = true;  // false: another user's, the kill is denied
  int ComeBacks = 0;        // times it starts again after a kill
  int Lifetime = -1;        // sleeps until it exits by itself; -1: never
  std::u16string Held;      // a file it holds open; empty: none
  uint32_t Access = 0, Share = 0;
  bool operator==(const TProcessCase&) const = default;
};

struct TFileCase {
  std::u16string Path;
  // The bytes; "zip:name=data;name=data" is an archive of those entries.
  std::string Content;
  uint32_t Attributes = 0x20;
  bool bDirectory = false;
  bool operator==(const TFileCase&) const = default;
};

struct TShortcutCase {
  std::u16string Path;  // on one of the two desktops
  std::u16string Target;
  int Properties = 0;  // which set of the other properties it carries
  bool operator==(const TShortcutCase&) const = default;
};

// How a program that the run starts behaves.
enum TInstallerKind { ikQuick, ikSlow, ikFailsToStart, ikDeletesItself };
struct TInstallerCase {
  std::u16string Image;
  TInstallerKind Kind = ikQuick;
  bool operator==(const TInstallerCase&) const = default;
};

// One queue line: what it is meant to do (the oracle's key), the file it is
// about, and its bytes in the code page without the CR LF.
struct TLineCase {
  std::string Kind;
  std::u16string Target;
  std::string Bytes;
  bool operator==(const TLineCase&) const = default;
};

enum TFaultKind { fkFail, fkKill };
struct TFault {
  TFaultKind Kind = fkFail;
  uint64_t At = 0;  // fkFail: the nth call that can fail; fkKill: the nth operation
  uint32_t Error = 0;
  bool bWithInstallers = false;  // fkKill: the programs it started die with it
  // When set, At counts only the operations logged as this: a fault that
  // keeps its place while the shrinker cuts the case around it.
  std::string Call;
  bool operator==(const TFault&) const = default;
};

// What follows a run that was cut off.
enum TNextStart { nsNone, nsArguments, nsNoArguments, nsNextLogon, nsStagedAgain };

struct TCase {
  uint64_t Seed = 0;
  uint32_t CodePage = 1252;
  std::u16string MainProgram;
  char FinishDigit = '0';
  std::vector<TFileCase> Files;          // the machine before the run, staged files included
  std::vector<TShortcutCase> Shortcuts;  // likewise
  std::vector<TProcessCase> Processes;
  std::vector<TInstallerCase> Installers;
  std::vector<TLineCase> Lines;
  std::vector<TFault> Faults;
  TNextStart Next = nsNone;
  bool operator==(const TCase&) const = default;
};

TCase Generate(uint64_t seed);

// One line per item, UTF-8, so that a case is a row in a test's table.
std::string CaseText(const TCase& machine);
TCase ParseCase(const std::string& text);

struct TViolation {
  std::string Invariant;
  std::string Detail;
};

struct TOutcome {
  std::vector<TViolation> Violations;
  uint64_t Operations = 0;     // of the first start
  uint64_t FallibleCalls = 0;  // of the first start
  // A start still waiting at the bound for a file that another program
  // holds, and saying so: the run's by design, not a hang.
  bool bWaitsByDesign = false;
};

TOutcome RunCase(const TCase& machine);
// Whether the fake may log its busiest calls by their name alone where the
// world reads no more (the default, for speed); off, every call is written
// out in full.
void AllowCallNamesOnly(bool bAllowed);
// The counts of the machine's first start without its faults, unjudged: where
// faults can fall.
TOutcome Measure(const TCase& machine);

// The smallest case derived from machine that still breaks invariant.
TCase Shrink(const TCase& machine, const std::string& invariant);

// The row of tests/fleet/fleet_test.cpp's table for a reduced case.
std::string TestRow(const std::string& invariant, const TCase& machine);

// The faults a machine meets, for the figures: "clean", "fail", or "kill"
// and what followed it ("kill+arguments", ...).
std::string FaultProfile(const TCase& machine);

// The invariants' names, in the order of the figures.
const std::vector<std::string>& InvariantNames();

}  // namespace velmor::fleet
