// The forms in which two paths are compared for naming the same file.
#pragma once

#include <string>

namespace velmor {

// A to Z folded, and "." and ".." resolved in the text (PathTextForm), or as
// the system resolves them, 8.3 names expanded too (SystemPathForm:
// GetFullPathNameW, GetLongPathNameW).
using TPathForm = std::u16string (*)(const std::u16string& path);
std::u16string PathTextForm(const std::u16string& path);
std::u16string SystemPathForm(const std::u16string& path);

}  // namespace velmor
