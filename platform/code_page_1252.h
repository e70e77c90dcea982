// Code page 1252 (Western European), the common ANSI code page, for the
// builds that have no system to ask: the fake Windows of the tests and the
// queue checker on Linux.
#pragma once

#include <string>
#include <string_view>

namespace velmor {

// Every byte is one character; the five bytes 1252 leaves undefined map to
// the control characters of the same value, as the system maps them.
std::u16string Cp1252ToUtf16(std::string_view text);
// A character the code page lacks becomes "?", the system's default.
std::string Utf16ToCp1252(std::u16string_view text);

}  // namespace velmor
