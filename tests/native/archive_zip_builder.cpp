/*
 * Builds a zip archive in one pass over the entries, appending local headers and data to one
 * string and directory records to another. The directory is then added after the data, followed by
 * the zip64 record and locator if asked for, the end record and the comment. Offsets are taken
 * from the length of the output so far plus the archive's base, so pieces must be appended in file
 * order. Values a test has set replace the computed ones and are written without any check, which
 * is how damaged archives are made.
 */
#include "tests/native/archive_zip_builder.h"

#include <zlib.h>

#include <algorithm>

namespace velmor::test {

namespace {

// Low byte first, as zip stores numbers. Higher bits are dropped without an error: 70000 would be
// written as 4464.
void Put16(std::string& out, uint64_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, uint64_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, (v >> 16) & 0xFFFF);
}
void Put64(std::string& out, uint64_t v) {
  Put32(out, v & 0xFFFFFFFF);
  Put32(out, v >> 32);
}

// The order is fixed: size, compressed size, offset. With bytes 8 only the size is left; with 0
// the result is empty, without even the id and length. The length written is that of the cut
// field, so the extra data still parses.
std::string Zip64Extra(uint64_t size, uint64_t compressed, std::optional<uint64_t> offset,
                       std::optional<std::size_t> bytes = std::nullopt) {
  std::string field;
  Put64(field, size);
  Put64(field, compressed);
  if (offset) Put64(field, *offset);
  if (bytes) field.resize(std::min(field.size(), *bytes));
  if (field.empty()) return "";
  std::string extra;
  Put16(extra, 0x0001);
  Put16(extra, field.size());
  return extra + field;
}

}  // namespace

uint32_t Crc32Of(const std::string& data) {
  return static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

std::string RawDeflate(const std::string& data, int level, int strategy) {
  z_stream s{};
  // Negative window bits give a raw stream without zlib's header and checksum, as zip entries hold
  // it.
  deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, strategy);
  // With room for the worst case, a single deflate call with Z_FINISH completes the stream; the
  // string is cut to the real length afterwards.
  std::string out(deflateBound(&s, data.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

std::string UnicodePathExtra(const std::string& storedName, const std::string& utf8Name,
                             uint8_t version, std::optional<uint32_t> nameCrc) {
  std::string field(1, static_cast<char>(version));
  // The CRC is that of the stored name, which ties the field to it; a given nameCrc breaks that
  // tie.
  Put32(field, nameCrc.value_or(Crc32Of(storedName)));
  field += utf8Name;
  std::string extra;
  Put16(extra, 0x7075);
  Put16(extra, field.size());
  return extra + field;
}

std::string BuildArchive(const TTestArchive& archive) {
  std::string out, central;
  for (const TTestEntry& e : archive.Entries) {
    // Compressed wins over Method. For a method other than 8 without it, the content is stored as
    // it is.
    const std::string data = e.Compressed    ? *e.Compressed
                             : e.Method == 8 ? RawDeflate(e.Data)
                                             : e.Data;
    const uint32_t crc = e.Crc.value_or(Crc32Of(e.Data));
    // Only the content's size can be made to lie; the compressed size is the real length of data.
    const uint64_t size = e.Size.value_or(e.Data.size());
    const uint64_t offset = archive.Base + out.size();
    const uint64_t centralOffset = e.CentralOffset.value_or(offset);
    const std::string localExtra =
        e.Extra + (e.bZip64 ? Zip64Extra(size, data.size(), std::nullopt) : "");
    const std::string centralExtra =
        e.Extra +
        (e.bZip64 ? Zip64Extra(size, data.size(), centralOffset, e.CentralZip64Bytes) : "");

    // The fields both headers share, from "version needed" to the extra length.
    const uint16_t flags = e.Flags | (e.bDescriptor ? 0x0008 : 0);
    auto shared = [&](std::string& header, uint16_t method, const std::string& extra, bool bLocal) {
      // With a descriptor, only the local header has zeros for CRC and sizes; the directory keeps
      // the values.
      const bool bLater = bLocal && e.bDescriptor;
      Put16(header, e.bZip64 ? 45 : 20);
      Put16(header, flags);
      Put16(header, method);
      Put32(header, 0);
      Put32(header, bLater ? 0 : crc);
      Put32(header, bLater ? 0 : e.bZip64 ? 0xFFFFFFFF : data.size());
      Put32(header, bLater ? 0 : e.bZip64 ? 0xFFFFFFFF : size);
      Put16(header, e.Name.size());
      Put16(header, extra.size());
    };
    Put32(out, 0x04034b50);
    shared(out, e.LocalMethod.value_or(e.Method), localExtra, true);
    out += e.Name + localExtra + data;
    if (e.bDescriptor) {
      Put32(out, 0x08074b50);
      Put32(out, crc);
      Put32(out, data.size());
      Put32(out, size);
    }

    Put32(central, 0x02014b50);
    Put16(central, e.MadeBy);
    shared(central, e.Method, centralExtra, false);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put32(central, e.ExternalAttributes);
    // The real offset is then the third value of the zip64 field in centralExtra.
    Put32(central, e.bZip64 ? 0xFFFFFFFF : centralOffset);
    central += e.Name + centralExtra;
  }
  const uint64_t centralOffset = archive.Base + out.size();
  const uint64_t count = archive.Entries.size();
  out += central;
  if (archive.bZip64End) {
    const uint64_t recordOffset = archive.Base + out.size();
    Put32(out, 0x06064b50);
    // The record's length without its signature and this field: 56 - 12.
    Put64(out, 44);
    Put16(out, 45);
    Put16(out, 45);
    Put32(out, 0);
    Put32(out, 0);
    Put64(out, count);
    Put64(out, count);
    Put64(out, central.size());
    Put64(out, centralOffset);
    Put32(out, 0x07064b50);
    Put32(out, 0);
    Put64(out, recordOffset);
    Put32(out, 1);
  }
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  // 0xFFFF and 0xFFFFFFFF send the reader to the zip64 record, however few entries there are.
  Put16(out, archive.bZip64End ? 0xFFFF : count);
  Put16(out, archive.bZip64End ? 0xFFFF : count);
  Put32(out, archive.bZip64End ? 0xFFFFFFFF : central.size());
  Put32(out, archive.bZip64End ? 0xFFFFFFFF : centralOffset);
  Put16(out, archive.Comment.size());
  return out + archive.Comment;
}

std::string BuildZip(const std::vector<TTestEntry>& entries) {
  return BuildArchive(TTestArchive{entries});
}

}  // namespace velmor::test
