// The lines of a run report's text, each of which must end in CR LF; shared
// by the unit tests and the Wine scenarios, which read the report the
// updater wrote.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor {

inline std::vector<std::string> ReportLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "a line without CR LF: " << text.substr(at);
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// The result line: the one that begins with "result: " (the relaunch's
// outcome may follow it); empty when there is none.
inline std::string ResultLine(const std::string& text) {
  for (const std::string& line : ReportLines(text))
    if (line.starts_with("result: ")) return line;
  return {};
}

}  // namespace velmor
