/*
 * Converts text between code page 1252 and UTF-16, one byte for one code unit in both directions.
 * Values that agree in both pass straight through, and one table covers 0x80 to 0x9F, read by
 * index one way and searched the other.
 */
#include "platform/code_page_1252.h"

#include <algorithm>
#include <iterator>

namespace velmor {

namespace {
// The characters at 0x80..0x9F (0 where the code page has none).
constexpr char16_t Cp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
}  // namespace

std::u16string Cp1252ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    out += b >= 0x80 && b < 0xA0 && Cp1252High[b - 0x80] != 0 ? Cp1252High[b - 0x80]
                                                               : static_cast<char16_t>(b);
  }
  return out;
}

std::string Utf16ToCp1252(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out += static_cast<char>(c);
      continue;
    }
    // U+0000 has already passed through above, so the search cannot match a 0 slot. U+20AC sits at
    // index 0 and becomes byte 0x80.
    const char16_t* hit = std::find(std::begin(Cp1252High), std::end(Cp1252High), c);
    out += hit != std::end(Cp1252High) ? static_cast<char>(0x80 + (hit - Cp1252High)) : '?';
  }
  return out;
}

}  // namespace velmor
