// libFuzzer, differential: the same raw Deflate stream through zlib's
// inflate and through ours must give the same bytes, or both must refuse
// it. Ours runs twice with one inflater kept across inputs, as an extraction
// keeps one: fed as the zip engine feeds it (as much as it asks for), and in
// random small pieces; zlib gets random pieces in and out. A disagreement
// says which side refused. Beside it, our CRC-32 of the input taken in
// random pieces must be zlib's of the whole.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/errors.h"
#include "services/archive/crc32.h"
#include "services/archive/inflater.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace velmor;

// Larger inputs add little but time: their output can be a thousand times
// their size.
constexpr std::size_t MaxInput = 1u << 16;

struct TOutcome {
  bool bAccepted = false;
  std::string Output;
  std::string Why;  // what the refusing side said
};

// Piece sizes from the input's own hash, so that a failing input replays.
class TPieces {
 public:
  explicit TPieces(const std::string& bytes) {
    for (unsigned char c : bytes) State = (State ^ c) * 0x100000001B3ull;
  }
  // Mostly tiny pieces, now and then a large one.
  std::size_t Next(std::size_t most) {
    State = State * 6364136223846793005ull + 1442695040888963407ull;
    const uint64_t r = State >> 33;
    const std::size_t n = r % 4 == 0 ? 1 + (r >> 2) % 4096 : 1 + (r >> 2) % 16;
    return n < most ? n : most;
  }

 private:
  uint64_t State = 0xCBF29CE484222325ull;
};

TOutcome WithZlib(const std::string& stream) {
  TPieces pieces(stream);
  TOutcome o;
  z_stream s{};
  if (inflateInit2(&s, -MAX_WBITS) != Z_OK) std::abort();
  std::size_t at = 0;
  uint8_t buffer[4096];
  for (;;) {
    if (s.avail_in == 0 && at < stream.size()) {
      const std::size_t n = pieces.Next(stream.size() - at);
      s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data() + at));
      s.avail_in = static_cast<uInt>(n);
      at += n;
    }
    s.next_out = buffer;
    s.avail_out = static_cast<uInt>(pieces.Next(sizeof buffer));
    const uInt room = s.avail_out;
    const int status = inflate(&s, Z_NO_FLUSH);
    o.Output.append(reinterpret_cast<const char*>(buffer), room - s.avail_out);
    if (status == Z_STREAM_END) {
      o.bAccepted = true;
      break;
    }
    // With room to write, no progress means the input has run out.
    if (status == Z_BUF_ERROR) {
      o.Why = "truncated";
      break;
    }
    if (status != Z_OK) {
      o.Why = s.msg != nullptr ? s.msg : "error";
      break;
    }
  }
  inflateEnd(&s);
  return o;
}

TOutcome WithOurs(const std::string& stream, bool bRandomPieces) {
  static TInflater inflater;
  TPieces pieces(stream);
  TOutcome o;
  std::size_t at = 0;
  try {
    inflater.Inflate(
        TInflateMethod::imDeflate,
        [&](uint8_t* buffer, std::size_t capacity) {
          std::size_t n = std::min(capacity, stream.size() - at);
          if (bRandomPieces && n > 0) n = pieces.Next(n);
          stream.copy(reinterpret_cast<char*>(buffer), n, at);
          at += n;
          return n;
        },
        [&](const uint8_t* data, std::size_t size) {
          o.Output.append(reinterpret_cast<const char*>(data), size);
        });
    o.bAccepted = true;
  } catch (const TRunError& error) {
    o.Why = error.what();
  }
  return o;
}

void Compare(const TOutcome& zlib, const TOutcome& ours, const char* feeding) {
  if (zlib.bAccepted == ours.bAccepted && (!zlib.bAccepted || zlib.Output == ours.Output)) return;
  if (zlib.bAccepted) {
    std::fprintf(stderr, "zlib accepts (%zu bytes), ours fed %s refuses: %s\n", zlib.Output.size(),
                 feeding, ours.Why.c_str());
  } else if (ours.bAccepted) {
    std::fprintf(stderr, "ours fed %s accepts (%zu bytes), zlib refuses: %s\n", feeding,
                 ours.Output.size(), zlib.Why.c_str());
  } else {
    std::size_t at = 0;
    while (at < zlib.Output.size() && at < ours.Output.size() && zlib.Output[at] == ours.Output[at])
      ++at;
    std::fprintf(stderr,
                 "both accept, ours fed %s differs from byte %zu on (zlib %zu bytes, ours %zu)\n",
                 feeding, at, zlib.Output.size(), ours.Output.size());
  }
  fuzz::Require(false, "our inflater agrees with zlib");
}

void CompareCrc(const std::string& bytes) {
  TPieces pieces(bytes);
  uint32_t crc = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = pieces.Next(bytes.size() - at);
    crc = Crc32(crc, bytes.data() + at, n);
    at += n;
  }
  const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
  fuzz::Require(crc == crc32_z(0, data, bytes.size()), "our CRC-32 agrees with zlib's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > MaxInput) return 0;
  const std::string stream(reinterpret_cast<const char*>(data), size);
  const TOutcome zlib = WithZlib(stream);
  Compare(zlib, WithOurs(stream, false), "as the zip engine feeds it");
  Compare(zlib, WithOurs(stream, true), "in random pieces");
  CompareCrc(stream);
  return 0;
}
