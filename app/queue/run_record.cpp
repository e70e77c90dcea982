#include "app/queue/run_record.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "platform/fresh_name.h"
#include "platform/handles.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "services/waits/relaunch.h"
#include "velmor/run_record_name.h"

namespace velmor {

namespace {

constexpr std::string_view Header = "velmor-run 2";
constexpr std::string_view FormerHeader = "velmor-run 1 ";  // in %TEMP%, shortcuts only
constexpr std::string_view IdField = "id ";
constexpr std::string_view StartField = "started ";
constexpr std::string_view QueueField = "queue ";
constexpr std::string_view ArgumentField = "arg ";
constexpr std::string_view DirectoryField = "dir ";
constexpr std::string_view LinkEntry = "link ";
constexpr std::string_view LineEntry = "line ";
// After a line's end, or its program's start or end: the line failed so far.
constexpr std::string_view FailedOutcome = " failed";
constexpr std::string_view NameEntry = "name ";
constexpr std::string_view AsideEntry = "aside ";
// All or nothing's: a change, the undo's start, the asides' removal.
constexpr std::string_view ChangeEntry = "change ";
constexpr std::string_view UndoStartEntry = "undo ";
constexpr std::string_view WholeEntry = "whole";

// Administrators and SYSTEM may do everything, users may read. Protected: no
// entry of ProgramData's own is inherited, which lets users create files.
constexpr char16_t StateDirectorySddl[] =
    u"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";
constexpr char16_t SystemSid[] = u"S-1-5-18";
constexpr char16_t AdministratorsSid[] = u"S-1-5-32-544";
// FILE_GENERIC_READ | FILE_GENERIC_EXECUTE: every other right writes.
constexpr uint32_t ReadRights = 0x1200A9;
constexpr uint8_t AccessAllowedAceType = 0;

// A decimal without sign or leading zero, of at most digits digits.
std::optional<uint64_t> DecimalOf(std::string_view text, std::size_t digits) {
  if (text.empty() || text.size() > digits || (text[0] == '0' && text.size() > 1) ||
      text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  uint64_t value = 0;
  for (const char digit : text) value = value * 10 + static_cast<uint64_t>(digit - '0');
  return value;
}

// "<number> <rest>" with a line number of at most nine digits, not 0.
std::optional<std::pair<std::size_t, std::string_view>> NumberedOf(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::optional<uint64_t> number = DecimalOf(text.substr(0, space), 9);
  if (!number || *number == 0) return std::nullopt;
  return std::pair{static_cast<std::size_t>(*number), text.substr(space + 1)};
}

// "<a>|<b>": no path holds a bar.
std::optional<std::pair<std::u16string, std::u16string>> PairOf(std::string_view text) {
  const std::size_t bar = text.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == text.size()) return std::nullopt;
  return std::pair{FromUtf8(text.substr(0, bar)), FromUtf8(text.substr(bar + 1))};
}

// What was read so far, so that a repeated entry costs a look-up, not a
// scan of all before it.
struct TSeenEntries {
  std::set<std::u16string> Links;  // folded
  std::set<std::pair<std::u16string, std::u16string>> Asides;
};

void AddLink(TRunRecord& record, TSeenEntries& seen, TKeptLink link) {
  // The first entry is the run's own.
  if (seen.Links.insert(AsciiLower(link.LinkFile)).second) record.Links.push_back(std::move(link));
}

void AddAside(TRunRecord& record, TSeenEntries& seen, TAsideEntry aside) {
  if (seen.Asides.emplace(aside.Name, aside.Aside).second)
    record.Asides.push_back(std::move(aside));
}

// Whether the header's field at line was read into the record.
bool ReadHeaderField(std::string_view line, TRunRecord& record) {
  if (line.starts_with(IdField)) {
    record.Identity = FromUtf8(line.substr(IdField.size()));
  } else if (line.starts_with(StartField)) {
    const std::optional<uint64_t> time = DecimalOf(line.substr(StartField.size()), 19);
    if (time) record.StartTime = *time;
  } else if (line.starts_with(QueueField)) {
    record.QueuePath = FromUtf8(line.substr(QueueField.size()));
  } else if (line.starts_with(ArgumentField)) {
    record.Arguments.push_back(FromUtf8(line.substr(ArgumentField.size())));
  } else if (line.starts_with(DirectoryField)) {
    record.Directory = FromUtf8(line.substr(DirectoryField.size()));
  } else {
    return false;
  }
  return true;
}

void ReadEntry(std::string_view line, TRunRecord& record, TSeenEntries& seen) {
  if (line.starts_with(LinkEntry)) {
    if (auto link = PairOf(line.substr(LinkEntry.size())))
      AddLink(record, seen, {std::move(link->first), std::move(link->second)});
  } else if (record.Version != 2) {
    // A former record speaks for its shortcuts alone.
  } else if (line.starts_with(LineEntry)) {
    const auto entry = NumberedOf(line.substr(LineEntry.size()));
    if (!entry || entry->second.empty()) return;
    const int stage = entry->second[0] - '0';
    const std::string_view outcome = entry->second.substr(1);
    if (stage < lsMoving || stage > lsDone) return;
    if (!outcome.empty() && (stage < lsStarted || outcome != FailedOutcome)) return;
    TLineStage& known = record.Stages[entry->first];
    known = std::max(known, static_cast<TLineStage>(stage));
    // The latest end tells: a line run again from its start ends anew.
    if (stage == lsDone && outcome.empty()) record.FailedLines.erase(entry->first);
    if (!outcome.empty()) record.FailedLines.insert(entry->first);
  } else if (line.starts_with(NameEntry)) {
    const auto entry = NumberedOf(line.substr(NameEntry.size()));
    if (entry && !entry->second.empty())
      record.CopyNames.emplace(entry->first, FromUtf8(entry->second));
  } else if (line.starts_with(AsideEntry)) {
    if (auto aside = PairOf(line.substr(AsideEntry.size())))
      AddAside(record, seen, {std::move(aside->first), std::move(aside->second)});
  } else if (line.starts_with(ChangeEntry)) {
    if (auto change = ChangeOfText(line.substr(ChangeEntry.size()))) {
      // A later run of the same update may take a name whose aside went:
      // the change noted last at a name is the one standing there.
      std::erase_if(record.WholeChanges, [&](const TUndoJournal::TEntry& earlier) {
        return AsciiLower(earlier.From) == AsciiLower(change->From);
      });
      record.Changes.push_back(*change);
      record.bWhole = false;
    }
  } else if (line.starts_with(UndoStartEntry)) {
    // The step that failed and its error: either may be empty.
    const std::string_view undo = line.substr(UndoStartEntry.size());
    const std::size_t bar = undo.find('|');
    if (bar != std::string_view::npos)
      record.UndoStarted = {FromUtf8(undo.substr(0, bar)), FromUtf8(undo.substr(bar + 1))};
  } else if (line == WholeEntry) {
    record.WholeChanges.insert(record.WholeChanges.end(), record.Changes.begin(),
                               record.Changes.end());
    record.Changes.clear();
    record.bWhole = true;
  }
  // Any other entry is passed over: the "sweep" that earlier records hold
  // among them.
}

// Owned by administrators, SYSTEM or the owner of the system's own directory
// (TrustedInstaller), and writable by no one else.
bool IsWritableByAdministratorsAlone(const std::u16string& directory) {
  TPlatform& os = Platform();
  TObjectSecurity system, security;
  if (!os.GetNamedSecurityInfoW(os.GetSystemDirectoryW(), system) ||
      !os.GetNamedSecurityInfoW(directory, security) || !security.bHasDacl)
    return false;
  const auto trusted = [&](const std::u16string& sid) {
    return sid == SystemSid || sid == AdministratorsSid || (!sid.empty() && sid == system.Owner);
  };
  if (!trusted(security.Owner)) return false;
  return std::all_of(security.Dacl.begin(), security.Dacl.end(), [&](const TAccessEntry& entry) {
    return entry.Type != AccessAllowedAceType || (entry.Mask & ~ReadRights) == 0 ||
           trusted(entry.Sid);
  });
}

}  // namespace

TRunRecord ParseRunRecord(const std::string& bytes) {
  TRunRecord record;
  TSeenEntries seen;
  bool bEntries = false;
  std::size_t start = 0;
  for (std::size_t end = bytes.find('\n'); end != std::string::npos;
       start = end + 1, end = bytes.find('\n', start)) {
    const std::string_view line(bytes.data() + start, end - start);
    if (line.find('\0') != std::string_view::npos) continue;  // torn
    if (start == 0) {
      if (line == Header) record.Version = 2;
      if (line.starts_with(FormerHeader)) record.Version = 1;
      continue;
    }
    if (!bEntries && record.Version == 2 && ReadHeaderField(line, record)) {
      if (line.starts_with(DirectoryField) && !IsFullPathText(record.Directory)) return {};
      continue;
    }
    bEntries = true;
    ReadEntry(line, record, seen);
  }
  return record;
}

std::string RunRecordHeader(const TRunRecord& record) {
  std::string text = std::string(Header) + "\n" + std::string(IdField) + ToUtf8(record.Identity) +
                     "\n" + std::string(StartField) + std::to_string(record.StartTime) + "\n" +
                     std::string(QueueField) + ToUtf8(record.QueuePath) + "\n";
  for (const std::u16string& argument : record.Arguments)
    text += std::string(ArgumentField) + ToUtf8(argument) + "\n";
  // Last: a reader that knows no directory takes it for an entry it passes over.
  if (!record.Directory.empty())
    text += std::string(DirectoryField) + ToUtf8(record.Directory) + "\n";
  return text;
}

std::string LinkEntryText(const TKeptLink& link) {
  return std::string(LinkEntry) + ToUtf8(link.LinkFile) + "|" + ToUtf8(link.FormerTarget) + "\n";
}

std::string StageEntryText(std::size_t line, TLineStage stage, bool bFailed) {
  return std::string(LineEntry) + std::to_string(line) + " " + static_cast<char>('0' + stage) +
         std::string(stage >= lsStarted && bFailed ? FailedOutcome : "") + "\n";
}

bool IsFullPathText(const std::u16string& path) {
  const char16_t drive = path.empty() ? 0 : static_cast<char16_t>(path[0] | 0x20);
  const bool bDrive =
      path.size() >= 3 && drive >= u'a' && drive <= u'z' && path[1] == u':' && path[2] == u'\\';
  const bool bShare = path.size() >= 3 && path[0] == u'\\' && path[1] == u'\\';
  return (bDrive || bShare) && path.size() <= 32767 &&
         std::none_of(path.begin(), path.end(), [](char16_t c) {
           return c < 0x20 || c == 0x7F ||
                  std::u16string_view(u"\"*?<>|").find(c) != std::u16string_view::npos;
         });
}

std::string CopyNameEntryText(std::size_t line, const std::u16string& name) {
  return std::string(NameEntry) + std::to_string(line) + " " + ToUtf8(name) + "\n";
}

std::string AsideEntryText(const TAsideEntry& aside) {
  return std::string(AsideEntry) + ToUtf8(aside.Name) + "|" + ToUtf8(aside.Aside) + "\n";
}

std::string ChangeEntryText(const TUndoJournal::TEntry& change) {
  return std::string(ChangeEntry) + ChangeText(change) + "\n";
}

std::string UndoStartEntryText(const std::u16string& step, const std::u16string& error) {
  return std::string(UndoStartEntry) + ToUtf8(step) + "|" + ToUtf8(error) + "\n";
}

std::string WholeEntryText() { return std::string(WholeEntry) + "\n"; }

std::u16string StateDirectory() {
  TPlatform& os = Platform();
  // An elevated updater that cannot tell keeps nothing where a user could write.
  const std::optional<bool> elevation = OwnTokenElevation();
  if (!elevation) return {};
  const bool bElevated = *elevation;
  const std::u16string base =
      os.SHGetFolderPathW(bElevated ? CsidlCommonAppData : CsidlLocalAppData);
  if (base.size() < 3 || !NoReparsePointOnTheWay(base)) return {};
  const std::u16string directory = base + u"\\" + FromUtf8(queue::StateDirectoryName);
  if (bElevated)
    os.CreateDirectoryWithSecurityW(directory, StateDirectorySddl);
  else
    os.CreateDirectoryW(directory);
  if (!NoReparsePointOnTheWay(directory)) return {};
  if (bElevated && !IsWritableByAdministratorsAlone(directory)) return {};
  return directory + u"\\";
}

bool NoReparsePointOnTheWay(const std::u16string& path) {
  for (std::size_t cut = path.find(u'\\', 3);; cut = path.find(u'\\', cut + 1)) {
    const uint32_t attributes = Platform().GetFileAttributesW(path.substr(0, cut));
    if (attributes == InvalidFileAttributes || !(attributes & FileAttributeDirectory) ||
        (attributes & FileAttributeReparsePoint))
      return false;
    if (cut == std::u16string::npos) return true;
  }
}

bool IsPlainSingleFile(THandleValue file) {
  TFileInformation info;
  return Platform().GetFileInformationByHandle(file, info) &&
         !(info.FileAttributes & (FileAttributeReparsePoint | FileAttributeDirectory)) &&
         info.NumberOfLinks == 1;
}

bool WriteAllAndFlush(THandleValue file, const std::string& bytes) {
  uint32_t written = 0;
  return Platform().WriteFile(file, bytes.data(), static_cast<uint32_t>(bytes.size()), written) &&
         written == bytes.size() && Platform().FlushFileBuffers(file);
}

std::optional<TFreshFile> CreateFreshFile(const std::u16string& directory,
                                          const std::u16string& stem, const std::u16string& suffix,
                                          uint32_t flags) {
  const std::u16string random = UnpredictableHex();
  if (random.empty()) return std::nullopt;
  TFreshFile fresh{TFileHandle(), directory + stem + random + suffix};
  fresh.File.Reset(Platform().CreateFileW(fresh.Path, GenericWrite, FileShareRead | FileShareDelete,
                                          CreateNew,
                                          FileAttributeNormal | FileFlagOpenReparsePoint | flags));
  if (!fresh.File) return std::nullopt;
  if (!IsPlainSingleFile(fresh.File.Get())) {
    fresh.File.Reset();
    return std::nullopt;  // made by someone else after all: not ours to remove
  }
  return fresh;
}

void RemoveLeftFreshFiles(const std::u16string& directory) {
  TPlatform& os = Platform();
  TStringList left;
  {
    TFindData found;
    TFindHandle search(os.FindFirstFileW(directory + u"~*.new", found));
    if (!search) return;
    do {
      const std::u16string name = AsciiLower(FieldText(found.FileName));
      if (name.size() == 1 + 32 + 4 && name.find_first_not_of(u"0123456789abcdef", 1) == 33)
        left.push_back(directory + name);
    } while (os.FindNextFileW(search.Get(), found));
  }
  for (const std::u16string& path : left) {
    // One that another run still writes is open, shared for reading alone:
    // its run moves it into place. A link there is opened and removed as
    // the link itself.
    if (!TFileHandle(os.CreateFileW(path, GenericRead, 0, OpenExisting, FileFlagOpenReparsePoint)))
      continue;
    os.DeleteFileW(path);
  }
}

TFileHandle WriteRecordFile(const std::u16string& path, const std::string& bytes) {
  // Written through, an entry is on the disk before the step it notes is
  // made, without a flush of its own.
  std::optional<TFreshFile> fresh =
      CreateFreshFile(ExtractFileDir(path), u"~", u".new", FileFlagWriteThrough);
  if (!fresh) return {};
  // Moved open (it shares deletion): the handle follows it to its name.
  if (WriteAllAndFlush(fresh->File.Get(), bytes) &&
      Platform().MoveFileExW(fresh->Path, path, MovefileReplaceExisting))
    return std::move(fresh->File);
  fresh->File.Reset();
  Platform().DeleteFileW(fresh->Path);
  return {};
}

bool AppendRecordEntries(THandleValue record, const std::string& entries) {
  uint32_t written = 0;
  return Platform().WriteFile(record, entries.data(), static_cast<uint32_t>(entries.size()),
                              written) &&
         written == entries.size();
}

std::optional<std::string> ReadRecordFile(const std::u16string& path, int64_t limit) {
  TPlatform& os = Platform();
  TFileHandle file(os.CreateFileW(path, GenericRead,
                                  FileShareRead | FileShareWrite | FileShareDelete, OpenExisting,
                                  FileAttributeNormal | FileFlagOpenReparsePoint));
  int64_t size = 0;
  if (!file || !IsPlainSingleFile(file.Get()) || !os.GetFileSizeEx(file.Get(), size) || size < 0 ||
      size > limit)
    return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  uint32_t read = 0;
  if (size > 0 &&
      (!os.ReadFile(file.Get(), bytes.data(), static_cast<uint32_t>(size), read) || read != size))
    return std::nullopt;
  return bytes;
}

}  // namespace velmor
