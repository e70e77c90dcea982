// Names that nobody can guess: a file made under one cannot meet a link that
// another program planted at its name beforehand.
#pragma once

#include <string>

namespace velmor {

// 32 lower-case hexadecimal digits from the system's random generator;
// empty when it gives none.
std::u16string UnpredictableHex();

}  // namespace velmor
