// The rules an entry's stored path must pass before anything is written for
// it: relative, inside the destination, and a name Windows takes literally.
#pragma once

#include <string>
#include <string_view>

namespace velmor {

// The decoded stored path with "/" turned into "\", when it passes; else a
// TRunError (ekArchive) that names the path and the rule it breaks. A path
// ending in "\" names a directory and keeps that "\". Components "." are
// dropped, and a last one makes the path a directory's: "./a/." gives "a\",
// and "./" gives "", the destination itself.
std::u16string CheckedEntryPath(std::u16string_view storedPath);

}  // namespace velmor
