// The zip engine: finds and checks the central directory, then extracts the
// entries in its order into a sink, streaming each one (stored, or Deflate
// and Deflate64 through our own inflater) with its CRC-32 checked as it goes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/archive/archive_stream.h"

namespace velmor {

// How entry names become UTF-16: names marked as UTF-8, and unmarked ones
// from Unix that are valid UTF-8 beyond ASCII, are decoded in Utf8CodePage,
// the others in AnsiCodePage; Convert(codePage, bytes) does the decoding.
struct TNameDecoder {
  static constexpr uint32_t Utf8CodePage = 65001;  // CP_UTF8
  uint32_t AnsiCodePage = 0;
  std::function<std::u16string(uint32_t codePage, const std::string& bytes)> Convert;
};

// Where the end-of-central-directory record starts, if the source has one:
// searching backwards, the first whose central directory ends where the
// record (or its zip64 end record) begins, so that a zip held in a comment
// is not taken for the archive; the last one when none is consistent.
std::optional<uint64_t> FindEndRecord(TByteSource& source);

class TZipReader {
 public:
  // Reads the central directory and checks every entry of it (path rules,
  // methods, encryption, sizes and offsets, overlaps) before anything is
  // written. Raises TRunError (ekArchive) with the reason.
  TZipReader(TByteSource& source, TNameDecoder decoder);
  ~TZipReader();

  uint64_t EntryCount() const { return Count; }
  // The sizes the file entries declare, added up (at most 2^64 - 1).
  uint64_t TotalSize() const { return Total; }

  // Extracts every entry in central-directory order. Raises TRunError at
  // the first entry that fails; the entries before it stay written.
  void ExtractAll(TEntrySink& sink);

 private:
  struct TEntry;
  struct TRange {
    uint64_t Start = 0, End = 0;
  };
  class TExtraction;

  void ReadEndRecords();
  void ForEachEntry(const std::function<void(const TEntry&)>& visit);
  std::u16string DecodeName(const std::string& raw, uint16_t madeBy, uint16_t flags,
                            const std::string& extra) const;
  uint64_t NextStart(uint64_t start) const;

  TByteSource& Source;
  TNameDecoder Decoder;
  uint64_t Count = 0, DirectoryOffset = 0, DirectorySize = 0, Total = 0;
  std::vector<TRange> Ranges;  // by start: where each entry's local data lies
};

}  // namespace velmor
