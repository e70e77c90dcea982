// Zip extraction bound to the system: the archive read through the platform
// layer, entries written under a destination directory.
#pragma once

#include <string>

namespace velmor {

// True when every entry of the archive was extracted. Every failure but a
// failed validity test is shown in the extraction error box first.
bool ExtractZipArchive(const std::u16string& archivePath, const std::u16string& destination);

}  // namespace velmor
