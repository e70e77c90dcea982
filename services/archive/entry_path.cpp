#include "services/archive/entry_path.h"

#include "platform/errors.h"
#include "platform/text.h"

namespace velmor {

namespace {

[[noreturn]] void Refuse(const std::u16string& path, const char16_t* why) {
  throw TRunError(TErrorKind::ekArchive, u"unsafe entry path " + Quoted(path) + u" (" + why + u")");
}

// Windows drops trailing dots and spaces from each component, so "..." and
// ". ." name the parent or the same directory.
std::u16string_view WithoutTrailingDotsAndSpaces(std::u16string_view component) {
  while (!component.empty() && (component.back() == u'.' || component.back() == u' '))
    component.remove_suffix(1);
  return component;
}

// CON, PRN, AUX, NUL, COM1-9, LPT1-9 (also with the superscript digits
// Windows counts), CONIN$ and CONOUT$: with any extension and trailing
// spaces, in any letter case, they open a device instead of a file.
bool IsDeviceName(std::u16string_view component) {
  std::u16string base = AsciiLower(component.substr(0, component.find(u'.')));
  while (!base.empty() && base.back() == u' ') base.pop_back();
  if (base == u"con" || base == u"prn" || base == u"aux" || base == u"nul" || base == u"conin$" ||
      base == u"conout$")
    return true;
  if (base.size() != 4 || (base.compare(0, 3, u"com") != 0 && base.compare(0, 3, u"lpt") != 0))
    return false;
  const char16_t digit = base[3];
  return (digit >= u'1' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' ||
         digit == u'\u00B3';
}

}  // namespace

std::u16string CheckedEntryPath(std::u16string_view storedPath) {
  std::u16string path(storedPath);
  for (char16_t& c : path)
    if (c == u'/') c = u'\\';
  if (path.empty()) Refuse(path, u"empty");
  if (path[0] == u'\\') Refuse(path, u"absolute or rooted");
  for (char16_t c : path) {
    if (c == u':') Refuse(path, u"drive or stream colon");
    if (c < 0x20) Refuse(path, u"control character");
    if (c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u'?' || c == u'*')
      Refuse(path, u"character not allowed in file names");
  }
  std::u16string_view rest(path);
  bool bDirectory = rest.back() == u'\\';
  if (bDirectory) rest.remove_suffix(1);
  std::u16string checked;
  while (true) {
    const std::size_t cut = rest.find(u'\\');
    const std::u16string_view component = rest.substr(0, cut);
    const bool bLast = cut == std::u16string_view::npos;
    if (component == u".") {
      // The directory it stands in: archivers write "./" before every name.
      if (bLast) bDirectory = true;
    } else {
      if (component.empty()) Refuse(path, u"empty component");
      if (WithoutTrailingDotsAndSpaces(component).empty()) Refuse(path, u"dot or blank component");
      // Windows would drop the end, so "a." and "a" would land on one file.
      if (component.back() == u'.' || component.back() == u' ')
        Refuse(path, u"component ending in a dot or blank");
      if (IsDeviceName(component)) Refuse(path, u"device name");
      checked.append(component).push_back(u'\\');
    }
    if (bLast) break;
    rest.remove_prefix(cut + 1);
  }
  if (!bDirectory) checked.pop_back();  // a file's last component is no "."
  return checked;
}

}  // namespace velmor
