// velmor/queue_line.h: how VelmorUpdater cuts a queue line into its fields.
// The updater, its queue checker and the queue writer (update_queue.h) all
// cut lines with this one function, so they never disagree about a field.
// Dependency-free C++17.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::queue {

// What separates the fields of a queue line.
constexpr std::string_view FieldDelimiter = "|";

// Cuts text (bytes in the ANSI code page, up to its first NUL) at every
// delimiter, which is at least one byte long. isLeadByte(unsigned char)
// tells whether a byte begins a double-byte character of the code page: the
// byte after it belongs to that character and never begins a delimiter ("ポ"
// in code page 932 is 83 7C, and 7C alone is "|"). A delimiter that matches
// only in part leaves its matched bytes in the field; the byte that differed
// is looked at afresh, but no start inside the match is tried again.
template <class TIsLeadByte>
std::vector<std::string> SplitFields(std::string_view text, std::string_view delimiter,
                                     TIsLeadByte isLeadByte) {
  text = text.substr(0, text.find('\0'));
  delimiter = delimiter.substr(0, delimiter.find('\0'));
  const std::size_t length = text.size(), width = delimiter.size();
  std::vector<std::string> fields;
  std::string field;
  bool bTrail = false;  // the next byte ends a double-byte character
  auto take = [&](std::size_t from, std::size_t count) {
    for (std::size_t j = from; j < from + count; ++j) {
      bTrail = !bTrail && isLeadByte(static_cast<unsigned char>(text[j]));
      field += text[j];
    }
  };
  std::size_t i = 0;
  do {
    if (length - i < width) {
      field.append(text.substr(i));
      fields.push_back(field);
      return fields;
    }
    if (!bTrail && text[i] == delimiter[0]) {
      std::size_t k = 1;
      while (k < width && text[i + k] == delimiter[k]) ++k;
      if (k == width) {
        i += width;
        fields.push_back(field);
        field.clear();
      } else {
        take(i, k);
        i += k;
      }
    } else {
      take(i, 1);
      ++i;
    }
    if (i >= length) fields.push_back(field);
  } while (i < length);
  return fields;
}

}  // namespace velmor::queue
