#include "app/queue/queue_file.h"

#include <optional>
#include <vector>

#include "platform/handles.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "velmor/queue_line.h"

namespace velmor {

std::string ReadWholeFile(const std::u16string& fileName) {
  std::string result;
  TFileHandle file(Platform().CreateFileW(fileName, GenericRead, FileShareRead | FileShareWrite,
                                          OpenExisting, FileAttributeNormal));
  if (!file) return result;
  uint32_t size = Platform().GetFileSize(file.Get());
  if (size == 0xFFFFFFFFu) return result;  // INVALID_FILE_SIZE
  std::string buffer(size, '\0');
  uint32_t read = 0;
  if (Platform().ReadFile(file.Get(), buffer.data(), size, read)) {
    // Writers are not shut out, so the file can shrink after its size was asked; without this cut
    // the text would end in NULs.
    buffer.resize(read);
    result = std::move(buffer);
  }
  return result;
}

std::u16string GetTempDirectory() {
  char16_t buffer[MaxPath] = {};
  uint32_t n = Platform().GetTempPathW(MaxPath, buffer);
  // GetTempPathW returns the length without the NUL, or the size it needs when the buffer is too
  // small, so MaxPath or more means failure. The result is then a lone backslash.
  std::u16string path = n > 0 && n < MaxPath ? FieldText(buffer) : std::u16string();
  if (path.empty() || path.back() != u'\\') path += u'\\';
  return path;
}

std::vector<std::u16string> SplitByDelimiter(std::string_view text, std::string_view delimiter) {
  TPlatform& os = Platform();
  // Every double-byte code page's lead bytes lie above 7F.
  auto isLeadByte = [&](unsigned char b) { return b >= 0x80 && os.IsDBCSLeadByteEx(CpAcp, b); };
  std::vector<std::u16string> fields;
  // The second byte of a double-byte character can equal the delimiter: in code page 932 the bytes
  // 83 7C are one character, and 7C alone is "|".
  for (const std::string& field : queue::SplitFields(text, delimiter, isLeadByte))
    fields.push_back(os.MultiByteToWideChar(CpAcp, field));
  return fields;
}

namespace {
constexpr std::u16string_view LineEnd = u"\r\n";
}  // namespace

TQueueRecord SplitQueueLine(std::u16string_view line) {
  return SplitByDelimiter(Platform().WideCharToMultiByte(CpAcp, std::u16string(line)),
                          queue::FieldDelimiter);
}

TQueueRecord SplitFirstRecord(const std::u16string& queueText) {
  std::size_t end = queueText.find(LineEnd);
  return SplitQueueLine(end == std::u16string::npos
                            ? std::u16string_view()
                            : std::u16string_view(queueText).substr(0, end));
}

std::u16string ForEachQueueLine(
    const std::u16string& queueText,
    const std::function<void(std::size_t number, std::u16string_view line)>& visit) {
  // The text is walked by position: nothing after the current line is copied.
  std::u16string_view rest(queueText);
  std::size_t number = 0;
  for (std::size_t end = rest.find(LineEnd); end != std::u16string_view::npos;
       end = rest.find(LineEnd)) {
    std::u16string_view line = rest.substr(0, end);
    rest.remove_prefix(end + LineEnd.size());
    visit(++number, line);
  }
  return std::u16string(rest);
}

std::u16string ForEachQueueRecord(
    const std::u16string& queueText,
    const std::function<void(std::size_t number, const TQueueRecord&)>& perform) {
  return ForEachQueueLine(queueText, [&](std::size_t number, std::u16string_view line) {
    // Empty lines are skipped but still counted, so a number stays the line's place in the file.
    if (!line.empty()) perform(number, SplitQueueLine(line));
  });
}

namespace {

// The queue's own split, in UTF-16: the same fields as the run's for every
// line whose "|" are characters of their own.
TQueueRecord SplitAtBars(std::u16string_view line) {
  TQueueRecord fields(1);
  for (char16_t c : line) {
    if (c == u'|')
      fields.emplace_back();
    else
      fields.back() += c;
  }
  return fields;
}

}  // namespace

std::optional<TQueueRecord> FindFirstRecord(const std::u16string& queueText, TRecordAction action) {
  std::optional<TQueueRecord> found;
  ForEachQueueLine(queueText, [&](std::size_t, std::u16string_view line) {
    if (found || line.empty() || SelectRecordAction(SplitAtBars(line)) != action) return;
    // The fields as the run itself splits them, through the code page.
    TQueueRecord record = SplitQueueLine(line);
    if (SelectRecordAction(record) == action) found = std::move(record);
  });
  return found;
}

TRecordAction SelectRecordAction(const TQueueRecord& record) {
  if (record.size() < 3) return TRecordAction::raPlainReplacement;
  const std::u16string kind = Trim(record[qfKindCode]);
  const std::u16string& word = record[qfActionWord];
  if (kind == u"0" && IsKeyword(word, u"mainexe")) return TRecordAction::raMainProgramReplacement;
  if (kind == u"1")
    return IsKeyword(word, u"exerandom") ? TRecordAction::raRandomNameCopy
                                         : TRecordAction::raReplacementWithShortcut;
  if (kind == u"2") {
    if (IsKeyword(word, u"nodeleteParam")) return TRecordAction::raInstallerWithParameters;
    if (IsKeyword(word, u"nodelete")) return TRecordAction::raInstallerKept;
    if (IsKeyword(word, u"rarsfxnodelete")) return TRecordAction::raSfxAfterMove;
    if (IsKeyword(word, u"rarsfx")) return TRecordAction::raSfx;
    if (IsKeyword(word, u"zip")) return TRecordAction::raZipArchive;
    return TRecordAction::raInstaller;
  }
  if (kind == u"3" && IsKeyword(word, u"killexe")) return TRecordAction::raKillThenReplace;
  if (kind == u"4" && IsKeyword(word, u"deletefile")) return TRecordAction::raDeleteFile;
  if (kind == u"5" && IsKeyword(word, u"onlykillexe")) return TRecordAction::raKillOnly;
  if (kind == u"6" && IsKeyword(word, u"report")) return TRecordAction::raReport;
  if (kind == u"6" && IsKeyword(word, u"progress")) return TRecordAction::raProgressWindow;
  if (kind == u"6" && IsKeyword(word, u"allornothing")) return TRecordAction::raAllOrNothing;
  return TRecordAction::raNothing;
}

std::u16string RecordActionName(TRecordAction action) {
  switch (action) {
    case TRecordAction::raPlainReplacement: return u"plain replacement";
    case TRecordAction::raMainProgramReplacement: return u"main program replacement";
    case TRecordAction::raRandomNameCopy: return u"random-name copy";
    case TRecordAction::raReplacementWithShortcut: return u"replacement with desktop shortcut";
    case TRecordAction::raInstallerWithParameters: return u"installer with parameters";
    case TRecordAction::raInstallerKept: return u"installer kept";
    case TRecordAction::raSfxAfterMove: return u"self-extracting archive after a successful move";
    case TRecordAction::raSfx: return u"self-extracting archive";
    case TRecordAction::raZipArchive: return u"zip archive";
    case TRecordAction::raInstaller: return u"installer";
    case TRecordAction::raKillThenReplace: return u"kill then replace";
    case TRecordAction::raDeleteFile: return u"delete file";
    case TRecordAction::raKillOnly: return u"kill only";
    case TRecordAction::raReport: return u"report";
    case TRecordAction::raProgressWindow: return u"progress window";
    case TRecordAction::raAllOrNothing: return u"all or nothing";
    case TRecordAction::raNothing: break;
  }
  return u"nothing";
}

}  // namespace velmor
