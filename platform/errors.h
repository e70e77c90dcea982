// The errors that end a run. Expected failures are results; these are not.
#pragma once

#include <exception>
#include <string>

namespace velmor {

enum class TErrorKind {
  ekMissingField,  // a queue line lacks a field its action reads
  ekShortcutName,  // a shortcut file name without the .lnk extension
  ekShellLink,     // the shell's link object cannot be made
  ekArchive,       // a zip archive that cannot be extracted
  ekInternal,      // anything else that escaped (out of memory, ...)
};

// The kind's name as the error report shows it.
std::u16string ErrorKindName(TErrorKind kind);

class TRunError : public std::exception {
 public:
  TRunError(TErrorKind kind, std::u16string message);
  TErrorKind Kind() const { return ErrorKind; }
  const std::u16string& Message() const { return Text; }
  const char* what() const noexcept override { return Utf8.c_str(); }

 private:
  TErrorKind ErrorKind;
  std::u16string Text;
  std::string Utf8;
};

}  // namespace velmor
