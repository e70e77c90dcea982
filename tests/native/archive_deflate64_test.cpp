// The Deflate64 rules, on bit streams built by hand.
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "services/archive/deflate64_inflater.h"

namespace velmor {
namespace {

// Writes a deflate bit stream: fields LSB first, Huffman codes MSB first.
class TBitWriter {
 public:
  // Lowest bit first: Bits(6, 3) writes 0, 1, 1.
  TBitWriter& Bits(uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) Bit((value >> i) & 1);
    return *this;
  }
  // Highest bit first, so a decoder can follow a Huffman code bit by bit: Code(6, 3) writes 1, 1,
  // 0.
  TBitWriter& Code(uint32_t code, unsigned count) {
    for (unsigned i = count; i-- > 0;) Bit((code >> i) & 1);
    return *this;
  }
  // A block header: final flag and type (1 fixed, 0 stored).
  TBitWriter& Block(bool bFinal, unsigned type) { return Bits(bFinal, 1).Bits(type, 2); }
  // A fixed-code literal or length symbol.
  TBitWriter& Symbol(unsigned s) {
    // The four ranges of the fixed code, each counting up from its first code. 'a' (97) becomes
    // 0x91 in 8 bits, end of block (256) seven zero bits, and 285 becomes 0xC5 in 8 bits.
    if (s < 144) return Code(0x30 + s, 8);
    if (s < 256) return Code(0x190 + s - 144, 9);
    if (s < 280) return Code(s - 256, 7);
    return Code(0xC0 + s - 280, 8);
  }
  // Fixed blocks write the distance code as five plain bits, as a Huffman code, and the extra bits
  // after it as a field.
  TBitWriter& Distance(unsigned code, uint32_t extra, unsigned extraBits) {
    return Code(code, 5).Bits(extra, extraBits);
  }
  // A stored block of count copies of byte.
  TBitWriter& Stored(bool bFinal, std::size_t count, char byte) {
    // A stored block's length starts on a byte boundary, hence the padding after the 3 header
    // bits. The length is followed by its complement, and as it has 16 bits, count can be 65,535
    // at most. The two fields fill whole bytes, so the data can be appended directly.
    Block(bFinal, 0);
    while (Used != 0) Bit(0);
    Bits(static_cast<uint32_t>(count), 16).Bits(static_cast<uint32_t>(~count & 0xFFFF), 16);
    Bytes.append(count, byte);
    return *this;
  }
  // Pads the last byte with zero bits. A test may cut the result or leave out the final block to
  // damage it.
  std::string Done() {
    while (Used != 0) Bit(0);
    return Bytes;
  }

 private:
  // Starts a new zero byte when the last one is full, then sets the bit at position Used. b must
  // be 0 or 1.
  void Bit(uint32_t b) {
    if (Used == 0) Bytes += '\0';
    Bytes.back() = static_cast<char>(Bytes.back() | (b << Used));
    Used = (Used + 1) % 8;
  }
  std::string Bytes;
  // Bits taken in the last byte; 0 means that the next bit opens a new one.
  unsigned Used = 0;
};

// Inflates with the input handed over in pieces of pieceSize bytes.
std::string Inflate(const std::string& stream, std::size_t pieceSize = 1 << 20) {
  TDeflate64Inflater inflater;
  std::size_t at = 0;
  std::string out;
  inflater.Inflate(
      [&](uint8_t* buffer, std::size_t capacity) {
        // Once the stream is used up this is 0, which tells the inflater that no input is left.
        const std::size_t n = std::min({capacity, pieceSize, stream.size() - at});
        stream.copy(reinterpret_cast<char*>(buffer), n, at);
        at += n;
        return n;
      },
      [&](const uint8_t* data, std::size_t size) { out.append(reinterpret_cast<const char*>(data), size); });
  return out;
}

// Turns the expected exception into its text. Another type of exception passes through and fails
// the test.
std::string InflateError(const std::string& stream) {
  try {
    Inflate(stream);
  } catch (const TRunError& error) {
    return error.what();
  }
  return "no error";
}

struct TStreamCase {
  const char* What;
  std::string Stream;
  std::string Expected;
};

TEST(Deflate64Inflater, FollowsTheDeflate64Codes) {
  // 65,536 bytes of history with markers where the far distances land:
  // "a" at 0 (65,536 back), "b" at 16,383 (49,153 back), "c" at 32,767
  // (32,769 back).
  auto history = [] {
    // Each call builds a new writer, so every case extends a history of its own. The blocks aren't
    // final, so the case's own block can follow.
    return TBitWriter()
        .Stored(false, 1, 'a')
        .Stored(false, 16382, 'x')
        .Stored(false, 1, 'b')
        .Stored(false, 16383, 'x')
        .Stored(false, 1, 'c')
        .Stored(false, 32768, 'y');
  };
  // What the history inflates to; it has to match the blocks above byte for byte.
  const std::string h = "a" + std::string(16382, 'x') + "b" + std::string(16383, 'x') + "c" + std::string(32768, 'y');
  // Symbols 257 and 258 are lengths 3 and 4. A match's source is 65,536 less its distance: code 31
  // with extra 1 is 49,154 back, at 16,382, which reads "xbx" around the marker.
  const TStreamCase cases[] = {
      {"code 285 with 16 extra bits of ones: 65,538 bytes",
       TBitWriter().Block(true, 1).Symbol('a').Symbol(285).Bits(0xFFFF, 16).Distance(0, 0, 0).Symbol(256).Done(),
       std::string(65539, 'a')},
      {"code 285 with no extra value: base 3",
       TBitWriter().Block(true, 1).Symbol('a').Symbol('b').Symbol(285).Bits(0, 16).Distance(1, 0, 0).Symbol(256).Done(),
       "ababa"},
      {"distance code 30: base 32,769", history().Block(true, 1).Symbol(257).Distance(30, 0, 14).Symbol(256).Done(),
       h + "cyy"},
      {"distance code 31: base 49,153", history().Block(true, 1).Symbol(257).Distance(31, 0, 14).Symbol(256).Done(),
       h + "bxx"},
      {"distance code 31 with all extra bits: 65,536, the whole window",
       history().Block(true, 1).Symbol(258).Distance(31, 16383, 14).Symbol(256).Done(), h + "axxx"},
      {"distance code 31 with extra 1: 49,154",
       history().Block(true, 1).Symbol(257).Distance(31, 1, 14).Symbol(256).Done(), h + "xbx"},
      {"distance code 30 with all extra bits: 49,152",
       history().Block(true, 1).Symbol(257).Distance(30, 16383, 14).Symbol('q').Symbol(256).Done(), h + "xxxq"},
  };
  for (const TStreamCase& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(Inflate(c.Stream), c.Expected);
    EXPECT_EQ(Inflate(c.Stream, 1), c.Expected);  // the same when fed byte by byte
  }
}

TEST(Deflate64Inflater, RefusesDamagedStreams) {
  // Each stream is paired with a part of the message it must cause. The one cut to 50 bytes keeps
  // 5 bytes of header and 45 of its 100 data bytes.
  const std::string cases[][2] = {
      {TBitWriter().Stored(false, 65535, 'x').Block(true, 1).Symbol(257).Distance(31, 16383, 14).Symbol(256).Done(),
       "distance too far back"},  // 65,536 back with only 65,535 bytes before
      {TBitWriter().Block(true, 1).Symbol(257).Distance(0, 0, 0).Symbol(256).Done(), "distance too far back"},
      {TBitWriter().Block(true, 3).Done(), "invalid block type"},
      {TBitWriter().Block(true, 1).Symbol(286).Done(), "invalid literal/length code"},
      {TBitWriter().Block(true, 0).Bits(5, 16).Bits(5, 16).Done(), "stored block length"},
      {TBitWriter().Block(true, 1).Symbol('a').Symbol('b').Done(), "truncated"},  // no end of block
      {TBitWriter().Stored(true, 100, 'x').Done().substr(0, 50), "truncated"},
      {TBitWriter().Block(false, 1).Symbol('a').Symbol(256).Done(), "damaged Deflate64 data"},  // no final block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[1]);
    // A stream that is accepted gives "no error", which holds none of the expected texts, so it
    // fails here too.
    EXPECT_NE(InflateError(c[0]).find(c[1]), std::string::npos) << InflateError(c[0]);
  }
}

}  // namespace
}  // namespace velmor
