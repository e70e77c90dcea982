// The text rules every part of the program shares: trimming, ASCII-only case
// folding, the cuts of a path, bounded fixed fields, and UTF-8 for display.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmor {

// Names or paths, in the order they were found.
using TStringList = std::vector<std::u16string>;

// Removes every code unit up to U+0020 from both ends.
std::u16string Trim(std::u16string_view text);
// Folds only A to Z; every other code unit is left as it is.
std::u16string AsciiLower(std::u16string_view text);
std::u16string AsciiUpper(std::u16string_view text);
// A queue keyword comparison: trimmed, ASCII-folded, whole field.
bool IsKeyword(std::u16string_view field, std::u16string_view keyword);

// The cuts of a path at its last "\" or ":".
std::u16string ExtractFileName(std::u16string_view path);
std::u16string ExtractFileDir(std::u16string_view path);  // keeps the separator
// A drive's path ("C:\...") with "." and ".." components taken out and each
// separator single, as the system resolves a full path; any other path as
// it is.
std::u16string WithoutDotComponents(std::u16string_view path);
// From the last "." on, provided no "\" or ":" follows it; else empty.
std::u16string ExtractFileExt(std::u16string_view path);

// The text of a fixed field: up to its first NUL, or all of it.
template <std::size_t N>
std::u16string FieldText(const char16_t (&field)[N]) {
  std::size_t n = 0;
  while (n < N && field[n] != 0) ++n;
  return std::u16string(field, n);
}

// Writes value into a fixed field, cut to N - 1 units, always NUL-ended.
// Returns false when the value had to be cut.
template <std::size_t N>
bool SetFieldText(char16_t (&field)[N], std::u16string_view value) {
  std::size_t n = value.size() < N - 1 ? value.size() : N - 1;
  for (std::size_t i = 0; i < n; ++i) field[i] = value[i];
  for (std::size_t i = n; i < N; ++i) field[i] = 0;
  return n == value.size();
}

// text between two quotation marks (U+0022), as command lines and messages
// quote a path.
std::u16string Quoted(std::u16string_view text);

// FNV-1a over the text's code units, as 16 hexadecimal digits: a name for
// a text that may be long or hold any character.
std::u16string HashName(std::u16string_view text);

// Decimal digits, no leading zeros.
std::u16string ToDecimal(unsigned long long value);
// The last two decimal digits, with a leading zero: 7 -> 07, 2024 -> 24.
std::u16string TwoDigits(unsigned value);

// UTF-8 conversions for messages, tests and logs; never for file names that
// cross the system's edge (those go through the platform's code pages).
std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);

}  // namespace velmor
