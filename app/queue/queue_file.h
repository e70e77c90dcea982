// The queue file: loading, the temp directory, the field splitter, the first
// record, the line loop, and the record shapes that choose an action.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/queue/queue_record.h"

namespace velmor {

// The file's bytes (ANSI text), or empty when it cannot be opened or read.
std::string ReadWholeFile(const std::u16string& fileName);

// The user's temp directory, ending in "\".
std::u16string GetTempDirectory();

// Cuts text (up to its first NUL) at every delimiter, never inside a
// double-byte character of the ANSI code page; fields are converted from
// that code page. The delimiter is at least one byte long.
std::vector<std::u16string> SplitByDelimiter(std::string_view text, std::string_view delimiter);

// The first line of the queue text split into fields; one empty field when
// the text has no CR LF or its first line is empty.
TQueueRecord SplitFirstRecord(const std::u16string& queueText);

// One line (without its CR LF) through the code page and cut at "|".
TQueueRecord SplitQueueLine(std::u16string_view line);

// Takes queueText apart at CR LF: every line before one, empty ones too, is
// handed to visit with its number from 1. Returns what followed the last CR LF.
std::u16string ForEachQueueLine(
    const std::u16string& queueText,
    const std::function<void(std::size_t number, std::u16string_view line)>& visit);

// The line loop: every non-empty line is split and handed to perform with
// its number from 1, in order. Returns what followed the last CR LF.
std::u16string ForEachQueueRecord(
    const std::u16string& queueText,
    const std::function<void(std::size_t number, const TQueueRecord&)>& perform);

// The actions a record can select, in the order their shapes are tested.
enum class TRecordAction {
  raPlainReplacement,
  raMainProgramReplacement,
  raRandomNameCopy,
  raReplacementWithShortcut,
  raInstallerWithParameters,
  raInstallerKept,
  raSfxAfterMove,
  raSfx,
  raZipArchive,
  raInstaller,
  raKillThenReplace,
  raDeleteFile,
  raKillOnly,
  raReport,  // tested after every other shape: a line that fits one keeps it
  raProgressWindow,
  raAllOrNothing,  // as the report line
  raNothing,
};

TRecordAction SelectRecordAction(const TQueueRecord& record);

// The first line whose shape selects action, split as the run splits it;
// looked for in the UTF-16 text first, so that a queue without one costs no
// call.
std::optional<TQueueRecord> FindFirstRecord(const std::u16string& queueText, TRecordAction action);

// The action's name as reports show it: "installer kept".
std::u16string RecordActionName(TRecordAction action);

}  // namespace velmor
