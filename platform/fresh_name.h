// Names that nobody can guess: a file made under one cannot meet a link that
// another program planted at its name beforehand. And the removal of such a
// file once it is not wanted.
#pragma once

#include <string>

namespace velmor {

// 32 lower-case hexadecimal digits from the system's random generator;
// empty when it gives none.
std::u16string UnpredictableHex();

// Removes a file this program made and no longer needs (one written beside
// its destination). Another program (a scanner, the shell) may hold it for a
// moment: the removal is tried again for about a second while the file
// stands. True once it is gone.
bool RemoveFreshFile(const std::u16string& path);

}  // namespace velmor
