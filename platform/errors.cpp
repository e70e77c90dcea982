/*
 * Gives each error kind its report name and builds the exception that ends a run.
 */
#include "platform/errors.h"

#include "platform/text.h"

namespace velmor {

std::u16string ErrorKindName(TErrorKind kind) {
  switch (kind) {
    case TErrorKind::ekMissingField: return u"EMissingField";
    case TErrorKind::ekShortcutName: return u"EShortcutName";
    case TErrorKind::ekShellLink: return u"EShellLink";
    case TErrorKind::ekArchive: return u"EArchive";
    case TErrorKind::ekInternal: break;
  }
  return u"EInternal";
}

// Utf8 is converted from the stored Text because message has been moved from by then, so Text must
// stay declared before Utf8.
TRunError::TRunError(TErrorKind kind, std::u16string message)
    : ErrorKind(kind), Text(std::move(message)), Utf8(ToUtf8(Text)) {}

}  // namespace velmor
