// make fleet: N machines from SEED on, one core, and what they broke.
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "tests/fleet/fleet.h"

using namespace velmor::fleet;

// Builds one machine per seed, runs each through RunCase and tallies the violations by invariant
// and by fault profile. The loop keeps the first machine of each invariant and profile pair
// together with its violation text. The timings and totals are printed next, then one line per
// invariant. Last, each kept machine goes through Shrink and is printed as a test row. With the
// arguments 500 20 the seeds run from 20 to 519.
int main(int argc, char** argv) {
  const uint64_t machines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  const uint64_t first = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  std::map<std::string, uint64_t> broken;  // machines per invariant
  std::map<std::string, std::map<std::string, uint64_t>> byProfile;
  // The first machine that broke each invariant under each kind of fault.
  std::map<std::pair<std::string, std::string>, TCase> example;
  std::map<std::pair<std::string, std::string>, std::string> detail;
  uint64_t operations = 0, violating = 0, waiting = 0;
  const auto start = std::chrono::steady_clock::now();
  const std::clock_t cpuStart = std::clock();
  for (uint64_t seed = first; seed < first + machines; ++seed) {
    const TCase machine = Generate(seed);
    const TOutcome outcome = RunCase(machine);
    operations += outcome.Operations;
    violating += !outcome.Violations.empty();
    // This count can overlap with the violating one: a waiting machine has no run-ends violation,
    // but may have broken another invariant.
    waiting += outcome.bWaitsByDesign;
    std::map<std::string, bool> seen;
    for (const TViolation& violation : outcome.Violations) {
      // One run can report an invariant several times, say for two files. Only the first counts,
      // so the tallies are of machines, not of violations.
      if (seen[violation.Invariant]) continue;
      seen[violation.Invariant] = true;
      const std::string profile = FaultProfile(machine);
      ++broken[violation.Invariant];
      // The increment yields the old count, which is 0 only for the first machine of this pair;
      // later ones raise the count and leave the example alone.
      if (byProfile[violation.Invariant][profile]++ == 0) {
        example[{violation.Invariant, profile}] = machine;
        detail[{violation.Invariant, profile}] = violation.Detail;
      }
    }
  }
  // Both clocks are read before any shrinking, whose many reruns would otherwise lower the printed
  // speed.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  const double count = static_cast<double>(machines);
  std::printf("machines: %llu (seeds %llu to %llu)\n", static_cast<unsigned long long>(machines),
              static_cast<unsigned long long>(first),
              static_cast<unsigned long long>(first + machines - 1));
  // One thread: its processor time is the one core's; the wall clock also
  // counts the time other programs had the core.
  std::printf("one core: %.2f s of processor time, %.0f machines per second (%.0f a minute)\n",
              cpuSeconds, count / cpuSeconds, 60 * count / cpuSeconds);
  std::printf("wall clock: %.2f s, %.0f machines per second\n", seconds, count / seconds);
  std::printf("operations of the first starts: %.0f per machine\n",
              static_cast<double>(operations) / static_cast<double>(machines));
  std::printf("machines with a violation: %llu\n", static_cast<unsigned long long>(violating));
  std::printf("machines still waiting for a file another program holds (by design): %llu\n",
              static_cast<unsigned long long>(waiting));
  // Going by the full list of names, not by the map's keys, prints an unbroken invariant too, with
  // 0.
  for (const std::string& name : InvariantNames()) {
    std::printf("  %-22s %llu", name.c_str(), static_cast<unsigned long long>(broken[name]));
    for (const auto& [profile, count] : byProfile[name])
      std::printf("  %s %llu", profile.c_str(), static_cast<unsigned long long>(count));
    std::printf("\n");
  }
  for (const auto& [key, machine] : example) {
    const std::string& name = key.first;
    std::printf("\n%s (%s), first at seed %llu: %s\nreduced case:\n", name.c_str(),
                key.second.c_str(), static_cast<unsigned long long>(machine.Seed),
                detail[key].c_str());
    // Shrink may try up to 600 smaller cases for each example, so many different pairs make this
    // part slow.
    const TCase reduced = Shrink(machine, name);
    // Shrink returns only the case, so it is run once more for the details that belong to its
    // reduced form.
    for (const TViolation& violation : RunCase(reduced).Violations)
      if (violation.Invariant == name) std::printf("  %s\n", violation.Detail.c_str());
    std::fputs(TestRow(name, reduced).c_str(), stdout);
  }
  return 0;
}
