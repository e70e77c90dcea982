#include "app/random.h"

#include "platform/platform.h"

namespace velmor {

namespace {
uint32_t Seed = 0;
}

void Randomize() {
  int64_t counter = 0;
  Seed = Platform().QueryPerformanceCounter(counter) ? static_cast<uint32_t>(counter)
                                                     : Platform().GetTickCount();
}

uint32_t Random(uint32_t range) {
  // A linear congruential step; the high bits scale to the range.
  Seed = Seed * 134775813u + 1u;
  return static_cast<uint32_t>((static_cast<uint64_t>(Seed) * range) >> 32);
}

}  // namespace velmor
