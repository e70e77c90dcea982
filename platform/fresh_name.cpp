#include "platform/fresh_name.h"

#include <cstdint>

#include "platform/platform.h"

namespace velmor {

std::u16string UnpredictableHex() {
  uint8_t bytes[16] = {};
  if (!Platform().RtlGenRandom(bytes, sizeof bytes)) return {};
  std::u16string hex;
  for (const uint8_t byte : bytes) {
    hex += u"0123456789abcdef"[byte >> 4];
    hex += u"0123456789abcdef"[byte & 0xF];
  }
  return hex;
}

}  // namespace velmor
