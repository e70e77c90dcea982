// velmor/run_record_name.h: where VelmorUpdater keeps the record of a run in
// progress, so that an application can tell at its start that a run of its
// queue was cut off (a power cut, a logoff, a kill) and is still to finish.
//
// The record of the queue at queuePath is the file RunRecordName(queuePath)
// in the updater's state directory:
//   - VelmorUpdater.exe (elevated): "%ProgramData%\VelmorUpdater", which
//     only administrators and SYSTEM can write and every user can read;
//   - VelmorUpdater-user.exe (not elevated): "%LOCALAPPDATA%\VelmorUpdater".
// The file exists from before the run changes anything until the run ends. Its content is the
// updater's own; an application only asks whether it exists. Dependency-free C++17.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::queue {

inline constexpr std::string_view StateDirectoryName = "VelmorUpdater";

// 16 lower-case hexadecimal digits of FNV-1a over the path's UTF-16 code
// units, A to Z folded to lower case, then ".run". The path is taken as the
// updater was given it (its third argument, or "%TEMP%\VelmorQueue.txt").
template <class TChar>
std::basic_string<TChar> RunRecordName(std::basic_string_view<TChar> queuePath) {
  static_assert(sizeof(TChar) == 2, "UTF-16 code units");
  uint64_t hash = 14695981039346656037ull;
  for (const TChar unit : queuePath) {
    const auto code = static_cast<uint16_t>(unit);
    hash ^= code >= 'A' && code <= 'Z' ? code + ('a' - 'A') : code;
    hash *= 1099511628211ull;
  }
  std::basic_string<TChar> name;
  for (int shift = 60; shift >= 0; shift -= 4)
    name += static_cast<TChar>("0123456789abcdef"[(hash >> shift) & 0xF]);
  for (const char c : std::string_view(".run")) name += static_cast<TChar>(c);
  return name;
}

}  // namespace velmor::queue
