// Names that nobody can guess: a file made under one cannot meet a link that
// another program planted at its name beforehand. And the removal of such a
// file once it is not wanted.
#pragma once

#include <functional>
#include <string>

namespace velmor {

// 32 lower-case hexadecimal digits from the system's random generator;
// empty when it gives none.
std::u16string UnpredictableHex();

// A step another program may refuse for a moment (a scanner or the shell
// holding the file): tried again every 50 ms for about a second while
// bAgain, asked after each refusal, holds. True once the step was made.
bool TryForAboutASecond(const std::function<bool()>& step, const std::function<bool()>& bAgain);

// Removes a file this program made and no longer needs (one written beside
// its destination). Another program (a scanner, the shell) may hold it for a
// moment: the removal is tried again for about a second while the file
// stands. True once it is gone.
bool RemoveFreshFile(const std::u16string& path);

}  // namespace velmor
