// Carrying out one queue record.
#pragma once

#include <string>

#include "app/run_state.h"
#include "platform/platform.h"

namespace velmor {

// Selects the record's action by its shape and carries it out. Failures of
// the system's calls are not reported; a failed replacement decides what
// follows, action by action.
void PerformQueueRecord(const TQueueRecord& record);

// The main program's directory without its trailing backslash, except
// where that backslash follows ":" or another backslash (C:\ stays C:\).
std::u16string MainProgramDirectoryWithoutBackslash(const std::u16string& mainProgramPath);

// The random-name copy of target: its directory, its file name without the
// extension, the date as yymmdd, the number in decimal, and ".exe".
std::u16string DatedCopyPath(const std::u16string& target, const TSystemTime& date,
                             uint32_t number);

}  // namespace velmor
