// Builds zip archives in memory for the archive tests, including the damaged
// and hostile ones: every header field can be made to lie.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmor::test {

struct TTestEntry {
  std::string Name;                       // the stored name bytes
  std::string Data;                       // the content
  uint16_t Method = 8;                    // 0 stored, 8 deflated here with zlib, else Compressed
  std::optional<std::string> Compressed;  // the entry's data as stored
  uint16_t Flags = 0;
  std::string Extra;         // in both headers
  bool bZip64 = false;       // sizes and offset in zip64 extra fields
  bool bDescriptor = false;  // CRC and sizes after the data, as streaming writers do
  uint16_t MadeBy = 0x031E;  // Unix; the high byte is the system that made it
  uint32_t ExternalAttributes = 0;
  // Lies, in both headers unless said otherwise.
  std::optional<uint32_t> Crc;
  std::optional<uint64_t> Size;
  std::optional<uint64_t> CentralOffset;         // the central directory's offset for it
  std::optional<uint16_t> LocalMethod;           // the local header only
  std::optional<std::size_t> CentralZip64Bytes;  // the central zip64 field cut to these (0: none)
};

struct TTestArchive {
  std::vector<TTestEntry> Entries;
  bool bZip64End = false;  // zip64 end record and locator
  uint64_t Base = 0;       // where the archive's first byte lies (offsets add it)
  std::string Comment;     // the archive's comment
};

std::string BuildArchive(const TTestArchive& archive);
std::string BuildZip(const std::vector<TTestEntry>& entries);
// zlib's raw deflate stream of data (strategy as zlib numbers them).
std::string RawDeflate(const std::string& data, int level = 6, int strategy = 0);
uint32_t Crc32Of(const std::string& data);
// An Info-ZIP Unicode Path extra field for storedName.
std::string UnicodePathExtra(const std::string& storedName, const std::string& utf8Name,
                             uint8_t version = 1, std::optional<uint32_t> nameCrc = std::nullopt);

}  // namespace velmor::test
