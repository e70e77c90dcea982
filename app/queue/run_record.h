// The record of an update run in progress: its format, where it lives, and
// how it is written so that nobody without the updater's rights can plant,
// redirect or inflate it. The run's use of it is app/queue/run_recovery.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/run_state.h"
#include "platform/handles.h"

namespace velmor {

// A record is at most this long; a longer file is no record of ours. The
// run that writes one keeps within it: an entry that would not fit is not
// written, and an all-or-nothing change it protects is not made (the run
// undoes instead), so a record the next start refuses is never left. 64 MiB
// notes some 40,000 files of the longest paths, 300,000 of usual ones, and
// reading one parses in a single pass within an x86 process's memory.
inline constexpr int64_t RecordSizeLimit = int64_t{64} << 20;
// The temp directory, the former place, is anyone's of the user's to fill:
// its records held a handful of entries, so a few small ones are read there.
inline constexpr int64_t FormerRecordSizeLimit = int64_t{1} << 20;
inline constexpr std::size_t FormerRecordCountLimit = 32;
// Room a change entry leaves for the entries that end its run (the undo's
// start with its error, the asides' removal), which must fit after any
// change.
inline constexpr int64_t RecordClosingRoom = int64_t{64} << 10;
// A record older than this is ignored and removed: its run is long over.
inline constexpr uint64_t RecordAgeLimit = 30ull * 24 * 3600 * 10'000'000;

// Lines of UTF-8, each ending in LF. A line that was cut off while being
// written, or reads as nothing known, is passed over; so is a line that
// holds a NUL, which no entry does: a write cut in the middle leaves its
// line so (TornLineEnd, or the zeros of a power cut); a number out of range
// is no number. The header's fields count only before the first entry. A
// record whose directory is not a full path (IsFullPathText) is refused
// whole: what it says was not written by a run.
TRunRecord ParseRunRecord(const std::string& bytes);
// Written before the entries that follow a failed write: the line that
// write may have left cut in the middle is ended and marked torn, so that it
// is read as nothing and the next entry stands on a line of its own.
inline constexpr std::string_view TornLineEnd{"\0\n", 2};
std::string RunRecordHeader(const TRunRecord& record);
std::string LinkEntryText(const TKeptLink& link);
// A line's stage; from its program's start on with whether it failed so far.
std::string StageEntryText(std::size_t line, TLineStage stage, bool bFailed = false);
std::string CopyNameEntryText(std::size_t line, const std::u16string& name);
std::string AsideEntryText(const TAsideEntry& aside);
std::string ChangeEntryText(const TUndoJournal::TEntry& change);
std::string UndoStartEntryText(const std::u16string& step, const std::u16string& error);
std::string WholeEntryText();

// A drive's ("X:\") or a share's ("\\server") full path of at most 32767
// units, without a quote, a wildcard or a control character.
bool IsFullPathText(const std::u16string& path);

// Each component of a drive's full path from the drive on: an existing
// directory, no reparse point.
bool NoReparsePointOnTheWay(const std::u16string& path);

// The state directory of this process, with a trailing backslash: for an
// elevated process "%ProgramData%\VelmorUpdater", created for
// administrators and SYSTEM alone and checked at each call (owner, DACL, no
// reparse point on the way); otherwise "%LOCALAPPDATA%\VelmorUpdater". Empty
// when it cannot be made or trusted: the run then keeps no record.
std::u16string StateDirectory();

// The record's whole text written to a fresh file of an unpredictable name
// beside path (CREATE_NEW, checked to be no link), flushed, then moved over
// path. Gives the record's handle, open for the entries that follow, each
// written through to the disk; none when any step fails, and nothing of it
// is left then.
TFileHandle WriteRecordFile(const std::u16string& path, const std::string& bytes);
// Removes the fresh files that a write cut off left in directory (named "~"
// + 32 hexadecimal digits + ".new"; nothing that merely resembles one, nor
// one that a run still writes).
void RemoveLeftFreshFiles(const std::u16string& directory);
// Entries added at the end of the record that WriteRecordFile opened, in one
// write, which returns once they are on the disk; false when it fails.
bool AppendRecordEntries(THandleValue record, const std::string& entries);
// The file's bytes when it is a plain file of this program's of at most
// limit bytes; nothing otherwise (nothing read of a longer one).
std::optional<std::string> ReadRecordFile(const std::u16string& path,
                                          int64_t limit = RecordSizeLimit);

// A file opened with CREATE_NEW under a name nobody can guess in directory
// (stem + 32 random hexadecimal digits + suffix), and no link: the planted
// link that a predictable name invites cannot be there. flags join the open's.
struct TFreshFile {
  TFileHandle File;
  std::u16string Path;
};
std::optional<TFreshFile> CreateFreshFile(const std::u16string& directory,
                                          const std::u16string& stem, const std::u16string& suffix,
                                          uint32_t flags = 0);
// Whether the open file is a plain file with one name: no reparse point, no
// second hard link of a file elsewhere.
bool IsPlainSingleFile(THandleValue file);
// Writes bytes whole and flushes them to the disk.
bool WriteAllAndFlush(THandleValue file, const std::string& bytes);

}  // namespace velmor
