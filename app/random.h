// The pseudo-random generator, seeded once at start-up from the clock.
#pragma once

#include <cstdint>

namespace velmor {

// Seeds from the performance counter, or the tick count where there is none.
void Randomize();
// A number from 0 to range - 1.
uint32_t Random(uint32_t range);

}  // namespace velmor
