#include "platform/text.h"

#include <algorithm>

namespace velmor {

// Strips every code unit up to U+0020, so tabs and other control characters go as well as spaces;
// text made only of these gives an empty string.
std::u16string Trim(std::u16string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && text[begin] <= u' ') ++begin;
  while (end > begin && text[end - 1] <= u' ') --end;
  return std::u16string(text.substr(begin, end - begin));
}

std::u16string AsciiLower(std::u16string_view text) {
  std::u16string result(text);
  for (char16_t& c : result)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return result;
}

std::u16string AsciiUpper(std::u16string_view text) {
  std::u16string result(text);
  for (char16_t& c : result)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return result;
}

bool IsKeyword(std::u16string_view field, std::u16string_view keyword) {
  return AsciiLower(Trim(field)) == AsciiLower(keyword);
}

namespace {
std::size_t NameStart(std::u16string_view path) {
  std::size_t cut = path.find_last_of(u"\\:");
  return cut == std::u16string_view::npos ? 0 : cut + 1;
}
}  // namespace

std::u16string ExtractFileName(std::u16string_view path) {
  return std::u16string(path.substr(NameStart(path)));
}

std::u16string ExtractFileDir(std::u16string_view path) {
  return std::u16string(path.substr(0, NameStart(path)));
}

std::u16string WithoutDotComponents(std::u16string_view path) {
  if (path.size() < 3 || path[1] != u':' || path[2] != u'\\') return std::u16string(path);
  std::vector<std::u16string_view> parts;
  for (std::size_t start = 3, cut; start <= path.size(); start = cut + 1) {
    cut = std::min(path.find(u'\\', start), path.size());
    const std::u16string_view part = path.substr(start, cut - start);
    if (part == u"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
  }
  std::u16string resolved(path.substr(0, 3));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) resolved += u'\\';
    resolved += parts[i];
  }
  return resolved;
}

std::u16string ExtractFileExt(std::u16string_view path) {
  // Searching for separators too keeps a dot in a directory name from counting: in a.b\c the last
  // hit is the backslash, so the result is empty.
  std::size_t dot = path.find_last_of(u".\\:");
  if (dot == std::u16string_view::npos || path[dot] != u'.') return {};
  return std::u16string(path.substr(dot));
}

std::u16string Quoted(std::u16string_view text) {
  std::u16string quoted;
  quoted.reserve(text.size() + 2);
  quoted += u'"';
  quoted += text;
  quoted += u'"';
  return quoted;
}

std::u16string ToDecimal(unsigned long long value) {
  std::u16string digits;
  // Runs at least once, so that 0 gives one digit instead of an empty string.
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + value % 10));
    value /= 10;
  } while (value != 0);
  return digits;
}

std::u16string TwoDigits(unsigned value) {
  // Keeps the last two digits: 7 gives 07 and 123 gives 23.
  return std::u16string{static_cast<char16_t>(u'0' + value / 10 % 10),
                        static_cast<char16_t>(u'0' + value % 10)};
}

std::string ToUtf8(std::u16string_view text) {
  // Written in place: a unit takes at most three bytes, a surrogate pair four.
  std::string out(text.size() * 3, '\0');
  char* o = out.data();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c < 0x80) {
      *o++ = static_cast<char>(c);
      continue;
    }
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x800) {
      *o++ = static_cast<char>(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
      *o++ = static_cast<char>(0xE0 | (c >> 12));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    } else {
      *o++ = static_cast<char>(0xF0 | (c >> 18));
      *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

std::u16string FromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    // Counts the continuation bytes from the lead byte's high bits; 9 marks a byte that cannot
    // begin a sequence.
    std::size_t extra = b < 0x80         ? 0
                        : (b >> 5) == 6  ? 1
                        : (b >> 4) == 14 ? 2
                        : (b >> 3) == 30 ? 3
                                         : 9;
    // For E2 82 AC the mask is 0x0F, which leaves 2; the loop then builds 0x82 and 0x20AC.
    char32_t c = extra == 0 ? b : (b & (0x3F >> extra));
    // The last continuation byte must lie inside the text, or the loop would read past its end.
    bool ok = extra < 9 && i + extra < text.size() + (extra == 0);
    for (std::size_t k = 1; ok && k <= extra; ++k) {
      unsigned char n = static_cast<unsigned char>(text[i + k]);
      ok = (n & 0xC0) == 0x80;
      c = (c << 6) | (n & 0x3F);
    }
    if (!ok || c > 0x10FFFF) {
      out += u'\uFFFD';
      // Skips only one byte, so what follows a broken sequence is still read: E2 41 gives U+FFFD
      // and then A.
      ++i;
      continue;
    }
    i += extra + 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::u16string HashName(std::u16string_view text) {
  uint64_t hash = 14695981039346656037ull;
  for (const char16_t unit : text) {
    hash ^= unit;
    hash *= 1099511628211ull;
  }
  std::u16string hex;
  for (int shift = 60; shift >= 0; shift -= 4) hex += u"0123456789abcdef"[(hash >> shift) & 0xF];
  return hex;
}

}  // namespace velmor
