#include "services/archive/zip_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include "platform/errors.h"
#include "platform/text.h"
#include "services/archive/crc32.h"
#include "services/archive/inflater.h"
#include "services/archive/entry_path.h"

namespace velmor {

namespace {

// Signatures are stored little-endian: the bytes 50 4B 05 06 read through Le32 give 0x06054b50.
constexpr uint32_t EndSignature = 0x06054b50;
constexpr uint32_t Zip64EndSignature = 0x06064b50;
constexpr uint32_t Zip64LocatorSignature = 0x07064b50;
constexpr uint32_t CentralSignature = 0x02014b50;
constexpr uint32_t LocalSignature = 0x04034b50;
// Sizes of the fixed parts only; names, extra fields and comments follow them with lengths of
// their own.
constexpr std::size_t EndSize = 22;
constexpr std::size_t Zip64EndSize = 56;
constexpr std::size_t Zip64LocatorSize = 20;
constexpr std::size_t CentralSize = 46;
constexpr std::size_t LocalSize = 30;
constexpr uint16_t Zip64ExtraTag = 0x0001;
constexpr uint16_t UnicodePathExtraTag = 0x7075;

constexpr uint16_t FlagEncrypted = 0x0001;
constexpr uint16_t FlagDataDescriptor = 0x0008;
constexpr uint16_t FlagStrongEncryption = 0x0040;
constexpr uint16_t FlagUtf8 = 0x0800;
constexpr uint16_t FlagMaskedDirectory = 0x2000;

constexpr unsigned HostUnix = 3;  // the "made by" system

constexpr uint16_t MethodStored = 0;
constexpr uint16_t MethodDeflate = 8;
constexpr uint16_t MethodDeflate64 = 9;

// Reads go to the archive in pieces this big, through a buffer that lives
// for one extraction.
constexpr std::size_t InputPiece = 1u << 18;
// Next is asked for at most 65535 bytes at a time, since the lengths are 16-bit, so a request
// always fits once the unread rest has moved to the front.
constexpr std::size_t DirectoryPiece = 1u << 18;  // holds the largest header
// Read with a local header beyond its name, for an extra field.
constexpr std::size_t HeaderSlack = 64;

// Built byte by byte, so p needs no alignment and the host's byte order does not matter: 50 4B
// gives 0x4B50.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return Le16(p) | static_cast<uint32_t>(Le16(p + 2)) << 16; }
uint64_t Le64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

[[noreturn]] void Damaged(const std::u16string& what) {
  throw TRunError(TErrorKind::ekArchive, what);
}

// Fewer bytes than asked for only at the end of the source.
std::size_t ReadUpTo(TByteSource& source, uint64_t offset, uint8_t* buffer, std::size_t count) {
  // ReadAt may deliver less than asked, so only a count of 0 is taken as the end of the source.
  std::size_t done = 0;
  while (done < count) {
    const std::size_t n = source.ReadAt(offset + done, buffer + done, count - done);
    if (n == 0) break;
    done += n;
  }
  return done;
}

void ReadExactly(TByteSource& source, uint64_t offset, uint8_t* buffer, std::size_t count) {
  if (ReadUpTo(source, offset, buffer, count) != count) Damaged(u"the archive ends unexpectedly");
}

// The central directory, read front to back through one buffer.
class TDirectoryReader {
 public:
  TDirectoryReader(TByteSource& source, uint64_t offset, uint64_t size)
      : Source(source),
        Offset(offset),
        Left(size),
        Buffer(std::make_unique_for_overwrite<uint8_t[]>(DirectoryPiece)) {}

  // The next count bytes of the directory, valid until the next call.
  const uint8_t* Next(std::size_t count) {
    if (count > Left + (End - Pos)) Damaged(u"the central directory is truncated");
    if (End - Pos < count) {
      std::memmove(Buffer.get(), Buffer.get() + Pos, End - Pos);
      End -= Pos;
      Pos = 0;
      std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(Left, DirectoryPiece - End));
      ReadExactly(Source, Offset, Buffer.get() + End, n);
      Offset += n;
      Left -= n;
      End += n;
    }
    const uint8_t* p = Buffer.get() + Pos;
    Pos += count;
    return p;
  }

 private:
  TByteSource& Source;
  uint64_t Offset, Left;
  std::unique_ptr<uint8_t[]> Buffer;  // [Pos, End) read, the rest unset
  std::size_t Pos = 0, End = 0;
};

// The fields of one extra block with this tag, or nullopt.
std::optional<std::string_view> ExtraField(const std::string& extra, uint16_t tag) {
  const auto* p = reinterpret_cast<const uint8_t*>(extra.data());
  std::size_t at = 0;
  // Each block is a 2-byte tag, a 2-byte size and that many bytes. With a first block of size 5,
  // the second starts at 9. The first block with the tag wins, and a block of size 0 gives an
  // empty view, not nullopt.
  while (at + 4 <= extra.size()) {
    const uint16_t id = Le16(p + at);
    const std::size_t size = Le16(p + at + 2);
    // A block that claims more bytes than remain ends the search, even if its tag matches.
    if (at + 4 + size > extra.size()) break;
    if (id == tag) return std::string_view(extra).substr(at + 4, size);
    at += 4 + size;
  }
  return std::nullopt;
}

// What stands before the end record at `at`: the zip64 end record its
// locator points to, or why the bytes there are no locator. Only a zip64
// end record with its signature where the locator points, before the
// locator, on one disk and with its directory before it, makes it one:
// the tail of the last entry's comment or extra field may look like a
// locator's signature.
struct TZip64End {
  bool bLookAlike = false;          // the locator's signature stands there
  const char16_t* Fault = nullptr;  // why that is no locator
  uint64_t At = 0;
  uint8_t Record[Zip64EndSize] = {};
  bool IsFound() const { return bLookAlike && Fault == nullptr; }
  uint64_t DirectorySize() const { return Le64(Record + 40); }
  uint64_t DirectoryOffset() const { return Le64(Record + 48); }
};

TZip64End ReadZip64End(TByteSource& source, uint64_t at) {
  TZip64End found;
  uint8_t locator[Zip64LocatorSize];
  if (at < Zip64LocatorSize ||
      ReadUpTo(source, at - Zip64LocatorSize, locator, Zip64LocatorSize) != Zip64LocatorSize ||
      Le32(locator) != Zip64LocatorSignature)
    return found;
  found.bLookAlike = true;
  found.At = Le64(locator + 8);
  if (at < Zip64LocatorSize + Zip64EndSize || found.At > at - Zip64LocatorSize - Zip64EndSize)
    found.Fault = u"bad zip64 end record offset";
  else if (ReadUpTo(source, found.At, found.Record, Zip64EndSize) != Zip64EndSize ||
           Le32(found.Record) != Zip64EndSignature)
    found.Fault = u"bad zip64 end record";
  else if (Le32(locator + 4) != 0 || Le32(locator + 16) > 1)
    found.Fault = u"archives on several disks are not supported";
  else if (found.DirectoryOffset() > found.At ||
           found.DirectorySize() > found.At - found.DirectoryOffset())
    found.Fault = u"bad central directory offset or size";
  return found;
}

// Whether the end record has a field too small for its value, which then
// lies in the zip64 end record.
bool IsSaturated(const uint8_t* record) {
  for (std::size_t field = 4; field < 12; field += 2)
    if (Le16(record + field) == 0xFFFF) return true;
  return Le32(record + 12) == 0xFFFFFFFF || Le32(record + 16) == 0xFFFFFFFF;
}

// Whether the central directory of the end record at `at` ends where that
// record begins or, with a zip64 end record, where that one begins.
bool IsConsistentEndRecord(TByteSource& source, uint64_t at, const uint8_t* record) {
  const TZip64End zip64 = ReadZip64End(source, at);
  if (zip64.IsFound()) return zip64.DirectoryOffset() + zip64.DirectorySize() == zip64.At;
  const uint64_t offset = Le32(record + 16), size = Le32(record + 12);
  return offset <= at && size == at - offset;
}

// Well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF) with at least one byte above ASCII.
bool IsUtf8BeyondAscii(std::string_view bytes) {
  bool bBeyond = false;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<uint8_t>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    bBeyond = true;
    const std::size_t follow = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    if (lead < 0xC2 || lead > 0xF4 || bytes.size() - i <= follow) return false;
    uint32_t value = lead & (0x3F >> follow);
    for (std::size_t k = 1; k <= follow; ++k) {
      const auto next = static_cast<uint8_t>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = value << 6 | (next & 0x3F);
    }
    constexpr uint32_t Least[] = {0, 0x80, 0x800, 0x10000};
    if (value < Least[follow] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
      return false;
    i += follow + 1;
  }
  return bBeyond;
}

// Old DOS and Windows tools mark a directory by its attribute alone, with no
// "/" after its name; Unix ones by the file type in the mode.
bool HasDirectoryAttributes(uint16_t madeBy, uint32_t external) {
  switch (madeBy >> 8) {
    case 0:
    case 10:
    case 11:
    case 14: return (external & 0x10) != 0;                       // FAT, NTFS, VFAT
    case HostUnix: return (external >> 16 & 0170000) == 0040000;  // S_IFDIR
    default: return false;
  }
}

}  // namespace

struct TZipReader::TEntry {
  std::u16string Path;  // checked; ends in "\" for a directory
  uint16_t Flags = 0, Method = 0;
  uint32_t Crc = 0;
  uint64_t CompressedSize = 0, Size = 0, LocalOffset = 0;
  // Length in bytes of the raw name in the central directory, not of the decoded Path; it serves
  // to work out where the entry's bytes lie.
  uint16_t NameLength = 0;
  // An empty path is the destination itself.
  bool IsDirectory() const { return Path.empty() || Path.back() == u'\\'; }
};

std::optional<uint64_t> FindEndRecord(TByteSource& source) {
  const uint64_t size = source.Size();
  if (size < EndSize) return std::nullopt;
  // The record is the last thing but its comment of at most 65535 bytes.
  const std::size_t tail = static_cast<std::size_t>(std::min<uint64_t>(size, EndSize + 0xFFFF));
  const std::unique_ptr<uint8_t[]> buffer = std::make_unique_for_overwrite<uint8_t[]>(tail);
  ReadExactly(source, size - tail, buffer.get(), tail);
  std::optional<uint64_t> last;
  for (std::size_t at = tail - EndSize + 1; at-- > 0;) {
    if (Le32(&buffer[at]) != EndSignature || at + EndSize + Le16(&buffer[at + 20]) > tail) continue;
    const uint64_t position = size - tail + at;
    if (IsConsistentEndRecord(source, position, &buffer[at])) return position;
    if (!last) last = position;
  }
  return last;
}

TZipReader::TZipReader(TByteSource& source, TNameDecoder decoder)
    : Source(source), Decoder(std::move(decoder)) {
  ReadEndRecords();
  ForEachEntry([&](const TEntry& entry) {
    Ranges.push_back({entry.LocalOffset,
                      entry.LocalOffset + LocalSize + entry.NameLength + entry.CompressedSize});
    if (!entry.IsDirectory()) Total = entry.Size > ~Total ? ~uint64_t{0} : Total + entry.Size;
  });
  // No two entries may share bytes: that is how a small archive claims to
  // hold far more than it does.
  std::sort(Ranges.begin(), Ranges.end(),
            [](const TRange& a, const TRange& b) { return a.Start < b.Start; });
  for (std::size_t i = 0; i < Ranges.size(); ++i) {
    const uint64_t limit = i + 1 < Ranges.size() ? Ranges[i + 1].Start : DirectoryOffset;
    if (Ranges[i].End > limit) Damaged(u"entries overlap, or reach into the central directory");
  }
}

TZipReader::~TZipReader() = default;

void TZipReader::ReadEndRecords() {
  const std::optional<uint64_t> end = FindEndRecord(Source);
  if (!end) Damaged(u"not a zip archive (no end of central directory record)");
  uint8_t record[EndSize];
  ReadExactly(Source, *end, record, EndSize);
  uint32_t disk = Le16(record + 4), directoryDisk = Le16(record + 6);
  uint64_t diskEntries = Le16(record + 8);
  Count = Le16(record + 10);
  DirectorySize = Le32(record + 12);
  DirectoryOffset = Le32(record + 16);
  uint64_t directoryEnd = *end;

  const TZip64End zip64 = ReadZip64End(Source, *end);
  if (zip64.IsFound()) {
    disk = Le32(zip64.Record + 16);
    directoryDisk = Le32(zip64.Record + 20);
    diskEntries = Le64(zip64.Record + 24);
    Count = Le64(zip64.Record + 32);
    DirectorySize = zip64.DirectorySize();
    DirectoryOffset = zip64.DirectoryOffset();
    directoryEnd = zip64.At;
  } else if (zip64.bLookAlike && IsSaturated(record)) {
    // The plain record needs the zip64 one, and the locator finds none.
    Damaged(zip64.Fault);
  }
  if (disk != 0 || directoryDisk != 0 || diskEntries != Count)
    Damaged(u"archives on several disks are not supported");
  if (DirectoryOffset > directoryEnd || DirectorySize > directoryEnd - DirectoryOffset)
    Damaged(u"bad central directory offset or size");
  if (Count > DirectorySize / CentralSize) Damaged(u"bad entry count");
}

std::u16string TZipReader::DecodeName(const std::string& raw, uint16_t madeBy, uint16_t flags,
                                      const std::string& extra) const {
  if (flags & FlagUtf8) return Decoder.Convert(TNameDecoder::Utf8CodePage, raw);
  // Info-ZIP's Unicode Path field counts only while it belongs to this name.
  if (std::optional<std::string_view> field = ExtraField(extra, UnicodePathExtraTag);
      field && field->size() >= 5 && static_cast<uint8_t>((*field)[0]) == 1 &&
      Le32(reinterpret_cast<const uint8_t*>(field->data()) + 1) == Crc32(0, raw.data(), raw.size()))
    return Decoder.Convert(TNameDecoder::Utf8CodePage, std::string(field->substr(5)));
  // Zip tools on Unix store the name's bytes as the system gave them, UTF-8
  // today, without the mark; a name in a legacy code page is seldom valid
  // UTF-8 once it holds bytes above ASCII.
  if (madeBy >> 8 == HostUnix && IsUtf8BeyondAscii(raw))
    return Decoder.Convert(TNameDecoder::Utf8CodePage, raw);
  return Decoder.Convert(Decoder.AnsiCodePage, raw);
}

void TZipReader::ForEachEntry(const std::function<void(const TEntry&)>& visit) {
  TDirectoryReader reader(Source, DirectoryOffset, DirectorySize);
  TEntry entry;
  for (uint64_t i = 0; i < Count; ++i) {
    const uint8_t* h = reader.Next(CentralSize);
    if (Le32(h) != CentralSignature) Damaged(u"bad central directory entry");
    const uint16_t madeBy = Le16(h + 4);
    entry.Flags = Le16(h + 8);
    entry.Method = Le16(h + 10);
    entry.Crc = Le32(h + 16);
    entry.CompressedSize = Le32(h + 20);
    entry.Size = Le32(h + 24);
    entry.NameLength = Le16(h + 28);
    const uint16_t extraLength = Le16(h + 30), commentLength = Le16(h + 32);
    uint32_t disk = Le16(h + 34);
    const uint32_t externalAttributes = Le32(h + 38);
    entry.LocalOffset = Le32(h + 42);
    const auto* name = reinterpret_cast<const char*>(reader.Next(entry.NameLength));
    const std::string raw(name, entry.NameLength);
    const auto* extraBytes = reinterpret_cast<const char*>(reader.Next(extraLength));
    const std::string extra(extraBytes, extraLength);
    reader.Next(commentLength);

    // Zip64: each saturated field is in the extra block, in this order.
    if (entry.Size == 0xFFFFFFFF || entry.CompressedSize == 0xFFFFFFFF ||
        entry.LocalOffset == 0xFFFFFFFF || disk == 0xFFFF) {
      const std::string_view field = ExtraField(extra, Zip64ExtraTag).value_or(std::string_view());
      const auto* p = reinterpret_cast<const uint8_t*>(field.data());
      std::size_t at = 0;
      auto take = [&](uint64_t& value, std::size_t bytes) {
        if (at + bytes > field.size()) Damaged(u"zip64 extra field missing or short");
        value = bytes == 8 ? Le64(p + at) : Le32(p + at);
        at += bytes;
      };
      if (entry.Size == 0xFFFFFFFF) take(entry.Size, 8);
      if (entry.CompressedSize == 0xFFFFFFFF) take(entry.CompressedSize, 8);
      if (entry.LocalOffset == 0xFFFFFFFF) take(entry.LocalOffset, 8);
      if (disk == 0xFFFF) {
        uint64_t wide = 0;
        take(wide, 4);
        disk = static_cast<uint32_t>(wide);
      }
    }

    entry.Path = CheckedEntryPath(DecodeName(raw, madeBy, entry.Flags, extra));
    // An entry with data is a file, whatever its attributes say.
    if (!entry.IsDirectory() && entry.Size == 0 && entry.CompressedSize == 0 &&
        HasDirectoryAttributes(madeBy, externalAttributes))
      entry.Path += u'\\';
    auto refuse = [&](const std::u16string& why) { Damaged(entry.Path + u": " + why); };
    if (disk != 0) refuse(u"archives on several disks are not supported");
    if (entry.Flags & (FlagEncrypted | FlagStrongEncryption | FlagMaskedDirectory))
      refuse(u"encrypted entries are not supported");
    if (entry.Method != MethodStored && entry.Method != MethodDeflate &&
        entry.Method != MethodDeflate64)
      refuse(u"compression method " + ToDecimal(entry.Method) + u" is not supported");
    if (entry.Method == MethodStored && entry.CompressedSize != entry.Size)
      refuse(u"stored entry with differing sizes");
    // Checked apart so that no sum below can wrap.
    if (entry.LocalOffset > DirectoryOffset || entry.CompressedSize > DirectoryOffset)
      refuse(u"bad local header offset or size");
    visit(entry);
  }
}

// The start of the first range strictly after start, or of the directory if there is none. With
// ranges at 0, 100 and 250, a start of 100 gives 250. Needs Ranges sorted, as the constructor
// leaves them.
uint64_t TZipReader::NextStart(uint64_t start) const {
  auto it = std::upper_bound(Ranges.begin(), Ranges.end(), start,
                             [](uint64_t value, const TRange& r) { return value < r.Start; });
  return it == Ranges.end() ? DirectoryOffset : it->Start;
}

// The state of one ExtractAll: the buffer, the inflater, the directory
// made last, and the entry being written.
class TZipReader::TExtraction {
 public:
  TExtraction(TZipReader& reader, TEntrySink& sink)
      : Reader(reader), Sink(sink), Input(std::make_unique_for_overwrite<uint8_t[]>(InputPiece)) {}
  TExtraction(const TExtraction&) = delete;
  TExtraction& operator=(const TExtraction&) = delete;

  // The local header is checked before the sink creates anything, and CloseFile is reached only
  // once size and CRC-32 match. A failure in between leaves the file open for ExtractAll to
  // discard.
  void Extract(const TEntry& entry) {
    if (entry.IsDirectory()) {
      if (!entry.Path.empty()) MakeDirectories(entry.Path.substr(0, entry.Path.size() - 1));
      return;
    }
    // Refuse and Put use Current, so it is set before the first check.
    Current = &entry;
    ReadLocalHeader(entry);
    Left = entry.CompressedSize;
    Written = 0;
    Crc = 0;
    const std::size_t cut = entry.Path.find_last_of(u'\\');
    if (cut != std::u16string::npos) MakeDirectories(entry.Path.substr(0, cut));
    Sink.CreateFile(entry.Path);
    switch (entry.Method) {
      case MethodStored: CopyStored(); break;
      case MethodDeflate: Inflate(TInflateMethod::imDeflate); break;
      default: Inflate(TInflateMethod::imDeflate64); break;
    }
    // Put has already stopped data that is too long, so a difference here means too little.
    if (Written != entry.Size) Refuse(u"data shorter than its declared size");
    if (Crc != entry.Crc) Refuse(u"CRC-32 mismatch");
    Sink.CloseFile();
  }

 private:
  [[noreturn]] void Refuse(const std::u16string& why) const {
    Damaged(Current->Path + u": " + why);
  }

  // Reads and checks the local header; the data must end before the next
  // entry's header. The same read brings the data of a small entry along.
  void ReadLocalHeader(const TEntry& entry) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(
        InputPiece, LocalSize + entry.NameLength + HeaderSlack + entry.CompressedSize));
    const std::size_t got = ReadUpTo(Reader.Source, entry.LocalOffset, Input.get(), want);
    const uint8_t* h = Input.get();
    if (got < LocalSize || Le32(h) != LocalSignature) Refuse(u"bad local header");
    const uint16_t flags = Le16(h + 6);
    if (Le16(h + 8) != entry.Method || (flags & (FlagEncrypted | FlagStrongEncryption)))
      Refuse(u"local header disagrees with the central directory");
    if (!(flags & FlagDataDescriptor)) {
      const uint32_t compressed = Le32(h + 18), size = Le32(h + 22);
      if (Le32(h + 14) != entry.Crc ||
          (compressed != 0xFFFFFFFF && compressed != entry.CompressedSize) ||
          (size != 0xFFFFFFFF && size != entry.Size))
        Refuse(u"local header disagrees with the central directory");
    }
    const std::size_t headerSize = LocalSize + Le16(h + 26) + Le16(h + 28);
    Position = entry.LocalOffset + headerSize;
    if (Position + entry.CompressedSize > Reader.NextStart(entry.LocalOffset))
      Refuse(u"data overlaps the next entry");
    Ahead = got > headerSize ? std::span<const uint8_t>(Input.get() + headerSize, got - headerSize)
                             : std::span<const uint8_t>();
  }

  // Creates the directories on the way that the last one made lacks: all
  // of its own ancestors exist already.
  void MakeDirectories(const std::u16string& directory) {
    // For "a\b\c" the steps are "a", "a\b" and "a\b\c"; the last comes when find gives npos, for
    // which substr returns the whole path.
    for (std::size_t end = directory.find(u'\\');; end = directory.find(u'\\', end + 1)) {
      // A step exists if MadeDirectory equals it or continues with "\" after it: "a\bc" proves "a"
      // but not "a\b". Only the last directory is remembered, so going from "a" to "b" and back
      // asks the sink for "a" again.
      const std::u16string step = directory.substr(0, end);
      const bool bMade =
          MadeDirectory.compare(0, step.size(), step) == 0 &&
          (MadeDirectory.size() == step.size() || MadeDirectory[step.size()] == u'\\');
      if (!bMade) Sink.MakeDirectory(step);
      if (end == std::u16string::npos) break;
    }
    MadeDirectory = directory;
  }

  // The next piece of the entry's compressed data, at most most bytes: what
  // came with the local header first, then reads of a buffer's size.
  std::span<const uint8_t> NextPiece(std::size_t most) {
    if (Ahead.empty() && Left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(Left, InputPiece));
      ReadExactly(Reader.Source, Position, Input.get(), n);
      Ahead = std::span<const uint8_t>(Input.get(), n);
    }
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>({Ahead.size(), Left, most}));
    const std::span<const uint8_t> piece = Ahead.first(n);
    Ahead = Ahead.subspan(n);
    Position += n;
    Left -= n;
    return piece;
  }

  // Inflated data goes out only while it stays within the declared size.
  void Put(const uint8_t* data, std::size_t size) {
    // Checked before writing, so the sink never gets more than the declared size. Written never
    // exceeds Size, so the subtraction cannot wrap.
    if (size > Current->Size - Written) Refuse(u"data runs past its declared size");
    Crc = Crc32(Crc, data, size);
    Sink.Write(data, size);
    Written += size;
  }

  void CopyStored() {
    for (std::span<const uint8_t> piece = NextPiece(InputPiece); !piece.empty();
         piece = NextPiece(InputPiece))
      Put(piece.data(), piece.size());
  }

  // The inflater's own messages name no entry: they get its path here.
  void Inflate(TInflateMethod method) {
    try {
      Inflater.Inflate(
          method,
          [this](uint8_t* buffer, std::size_t capacity) {
            const std::span<const uint8_t> piece = NextPiece(capacity);
            std::copy(piece.begin(), piece.end(), buffer);
            return piece.size();
          },
          [this](const uint8_t* data, std::size_t size) { Put(data, size); });
    } catch (const TDamagedStream& error) {
      Refuse(error.Message());
    }
  }

  TZipReader& Reader;
  TEntrySink& Sink;
  std::unique_ptr<uint8_t[]> Input;  // only the bytes a read put there are looked at
  std::span<const uint8_t> Ahead;    // read already, from Position on
  // Kept across entries, so its tables and buffers are reused rather than allocated for each file.
  TInflater Inflater;
  std::u16string MadeDirectory;
  const TEntry* Current = nullptr;
  // Position is the source offset of the next compressed byte, Left the compressed bytes still to
  // hand out, Written the bytes already given to the sink.
  uint64_t Position = 0, Left = 0, Written = 0;
  uint32_t Crc = 0;
};

void TZipReader::ExtractAll(TEntrySink& sink) {
  TExtraction extraction(*this, sink);
  try {
    ForEachEntry([&](const TEntry& entry) { extraction.Extract(entry); });
  } catch (...) {
    sink.DiscardFile();  // the entry that failed, whatever was thrown
    throw;
  }
}

}  // namespace velmor
