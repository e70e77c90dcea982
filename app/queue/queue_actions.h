// Carrying out one queue record.
#pragma once

#include <string>

#include "app/queue/queue_file.h"
#include "app/queue/queue_record.h"
#include "platform/platform.h"

namespace velmor {

// Selects the record's action by its shape and carries it out. Failures of
// the system's calls are not reported; a failed replacement decides what
// follows, action by action.
void PerformQueueRecord(const TQueueRecord& record);

// Whether a zip record keeps its archive: exactly four fields with
// "nodelete"; any other zip record deletes it after the extraction.
bool KeepsZipArchive(const TQueueRecord& record);

// The finish mode a main program record leaves behind, starting from mode:
// the first of its words that the record's shape lets count decides.
int FinishModeAfter(const TQueueRecord& record, int mode);

// The command lines the kind "2" actions run hidden: quoted target and
// quoted main program path (installers), quoted target and quoted
// "-d<main program directory>" (self-extracting archives), quoted target
// and Extra1 raw, when there is one (installer with parameters).
std::u16string InstallerCommandLine(const std::u16string& target,
                                    const std::u16string& mainProgramPath);
std::u16string SfxCommandLine(const std::u16string& target, const std::u16string& mainProgramPath);
std::u16string ParameterInstallerCommandLine(const TQueueRecord& record);

// The main program's directory without its trailing backslash, except
// where that backslash follows ":" or another backslash (C:\ stays C:\).
std::u16string MainProgramDirectoryWithoutBackslash(const std::u16string& mainProgramPath);

// The random-name copy of target: DatedCopyStem (its directory and its file
// name without the extension), the date as yymmdd, the number in decimal,
// and ".exe".
std::u16string DatedCopyStem(const std::u16string& target);
std::u16string DatedCopyPath(const std::u16string& target, const TSystemTime& date,
                             uint32_t number);

}  // namespace velmor
