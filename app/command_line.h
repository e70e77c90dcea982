// Splitting the system's command line into arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmor {

// Arguments 1 and up of a full command line (its first token, the program,
// is dropped). Splits at code units up to U+0020 outside double quotes; a
// quote opens or closes a quoted stretch and is dropped; a pair of quotes
// where an argument would begin is skipped; no escape character. An empty
// argument (a lone quote at the end) ends the list.
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine);

}  // namespace velmor
