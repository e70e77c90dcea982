#include "platform/platform.h"

#include <cstdlib>

namespace velmor {

namespace {
TPlatform* Current = nullptr;
}

TPlatform& Platform() {
  // Reaching the system before start-up chose an implementation is a bug.
  if (Current == nullptr) std::abort();
  return *Current;
}

void SetPlatform(TPlatform* platform) { Current = platform; }

}  // namespace velmor
