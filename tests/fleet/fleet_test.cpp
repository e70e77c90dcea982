// The fleet's fixed seeds, run by make test, and the reduced cases of the
// faults it found, kept as rows once mended.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <string>

#include "tests/fleet/fleet.h"

namespace velmor::fleet {
namespace {

constexpr uint64_t FixedSeeds = 1500;

// The faults the fleet finds that are not mended yet, each as the invariant
// it breaks and the faults that show it ("*": any). A class leaves this
// table when its fix lands; from then on the seeds hold it.
const std::set<std::pair<std::string, std::string>> OpenFaults = {
    // A start without arguments, or the next logon, does not finish a cut-off run.
    {"no-less-than-uncut", "kill+no-arguments"},
    {"no-less-than-uncut", "kill+next-logon"},
    {"destination-kept", "kill+no-arguments"},
    {"destination-kept", "kill+next-logon"},
    // A line the cut-off run finished is skipped when its files were staged again.
    {"no-less-than-uncut", "kill+staged-again"},
    // A failing call leaves the record, its ".new", or a stepped-aside file;
    // two in a row in the sweep lose the old file.
    {"nothing-left-behind", "fail"},
    {"destination-kept", "fail"},
    // A directory where a file should be, cut off in the sweep: it stays aside.
    {"nothing-left-behind", "kill+arguments"},
    {"nothing-left-behind", "kill+staged-again"},
    // A restoration whose save fails leaves the shortcut at the updater.
    {"shortcuts-restored", "fail"},
    // "result: ok" with a failed deletion, a staged file left, a zip not extracted.
    {"report-truth", "*"},
};

bool IsOpen(const std::string& invariant, const std::string& profile) {
  return OpenFaults.contains({invariant, profile}) || OpenFaults.contains({invariant, "*"});
}

TEST(Fleet, TheFixedSeedsBreakNoInvariantBeyondTheOpenFaults) {
  std::map<std::string, int> broken, open;
  std::map<std::string, uint64_t> firstSeed;
  for (uint64_t seed = 1; seed <= FixedSeeds; ++seed) {
    const TCase machine = Generate(seed);
    const std::string profile = FaultProfile(machine);
    for (const TViolation& violation : RunCase(machine).Violations) {
      const std::string key = violation.Invariant + " (" + profile + ")";
      if (IsOpen(violation.Invariant, profile)) {
        ++open[key];
      } else if (broken[key]++ == 0) {
        firstSeed[key] = seed;
        ADD_FAILURE() << key << " at seed " << seed << ": " << violation.Detail
                      << "\n(make fleet N=1 SEED=" << seed << " prints its reduced case)";
      }
    }
  }
  for (const auto& [key, count] : broken) std::cout << "broken: " << key << " " << count << "\n";
  for (const auto& [key, count] : open) std::cout << "open:   " << key << " " << count << "\n";
}

TEST(Fleet, ACaseReadsBackAsItWasWritten) {
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    const std::string text = CaseText(Generate(seed));
    EXPECT_EQ(CaseText(ParseCase(text)), text);
  }
}

}  // namespace
}  // namespace velmor::fleet
