// What the fuzz targets share: a property that must hold, and the input's
// bytes read as UTF-16 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace velmor::fuzz {

// A broken property is a crash, so the fuzzer keeps the input that broke it.
inline void Require(bool bHolds, const char* property) {
  if (bHolds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

// One byte is one code unit, so the dictionary's ASCII words stay words;
// 0xFF takes the next two bytes as one code unit (little-endian), so the
// fuzzer still reaches every unit, surrogates and CJK included.
inline std::u16string WideText(const uint8_t* data, std::size_t size) {
  std::u16string text;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != 0xFF || i + 2 >= size) {
      text += static_cast<char16_t>(data[i]);
    } else {
      text += static_cast<char16_t>(data[i + 1] | data[i + 2] << 8);
      i += 2;
    }
  }
  return text;
}

}  // namespace velmor::fuzz
