#include "platform/path_form.h"

#include "platform/platform.h"
#include "platform/text.h"

namespace velmor {

std::u16string PathTextForm(const std::u16string& path) {
  return AsciiLower(WithoutDotComponents(path));
}

std::u16string SystemPathForm(const std::u16string& path) {
  TPlatform& os = Platform();
  const std::u16string full = os.GetFullPathNameW(path);
  if (full.empty()) return PathTextForm(path);
  std::u16string longForm = os.GetLongPathNameW(full);
  if (longForm.empty()) {
    // A file not there yet: its directory's long form and its name.
    const std::u16string directory = os.GetLongPathNameW(ExtractFileDir(full));
    longForm = directory.empty()
                   ? full
                   : directory + (directory.ends_with(u'\\') ? u"" : u"\\") + ExtractFileName(full);
  }
  return AsciiLower(longForm);
}

}  // namespace velmor
