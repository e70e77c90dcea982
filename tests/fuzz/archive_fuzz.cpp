// libFuzzer: arbitrary bytes as a zip archive through the whole engine (the
// central directory checks, the path rules, stored, Deflate and Deflate64
// entries, CRC and size checks), and as a bare Deflate64 stream (bare
// Deflate streams have their own target, against zlib).
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/errors.h"
#include "services/archive/inflater.h"
#include "services/archive/zip_reader.h"
#include "tests/native/archive_memory.h"

namespace {

using namespace velmor;

// Names as Latin-1: the fuzzer needs no code pages.
std::u16string Widened(uint32_t, const std::string& bytes) {
  std::u16string out;
  for (unsigned char c : bytes) out += static_cast<char16_t>(c);
  return out;
}

void AsArchive(const std::string& bytes) {
  test::TMemorySource source(bytes);
  test::TRecordingSink sink(false);
  try {
    TZipReader reader(source, {1252, Widened});
    reader.ExtractAll(sink);
  } catch (const TRunError&) {
  }
}

// A bare stream has no declared size; 4 MiB of output is where it stops.
void AsDeflate64Stream(const std::string& bytes) {
  // One inflater for every input, as one extraction keeps one: each
  // stream must start clean whatever the last one left behind.
  static TInflater inflater;
  std::size_t at = 0;
  uint64_t produced = 0;
  try {
    inflater.Inflate(
        TInflateMethod::imDeflate64,
        [&](uint8_t* buffer, std::size_t capacity) {
          const std::size_t n = std::min(capacity, bytes.size() - at);
          bytes.copy(reinterpret_cast<char*>(buffer), n, at);
          at += n;
          return n;
        },
        [&](const uint8_t*, std::size_t size) {
          produced += size;
          if (produced > (4u << 20)) throw TRunError(TErrorKind::ekArchive, u"enough");
        });
  } catch (const TRunError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  AsArchive(bytes);
  AsDeflate64Stream(bytes);
  return 0;
}
