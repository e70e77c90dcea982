// The inflater's rules for Deflate and Deflate64, on bit streams built by
// hand, and its agreement with zlib's streams.
#include <gtest/gtest.h>

#include <vector>

#include "platform/errors.h"
#include "services/archive/inflater.h"
#include "tests/native/archive_zip_builder.h"

namespace velmor {
namespace {

using test::RawDeflate;

// A code-length code symbol with its repeat count's extra bits.
struct TLengthSymbol {
  unsigned Symbol;
  uint32_t Extra = 0;
};

// Canonical Huffman codes from code lengths, as an encoder assigns them.
std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& lengths) {
  unsigned count[16] = {};
  for (uint8_t l : lengths) ++count[l];
  count[0] = 0;
  uint32_t next[16] = {};
  for (unsigned bits = 1; bits < 16; ++bits) next[bits] = (next[bits - 1] + count[bits - 1]) << 1;
  std::vector<uint32_t> codes(lengths.size());
  for (std::size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
  return codes;
}

// Writes a deflate bit stream: fields LSB first, Huffman codes MSB first.
class TBitWriter {
 public:
  TBitWriter& Bits(uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) Bit((value >> i) & 1);
    return *this;
  }
  TBitWriter& Code(uint32_t code, unsigned count) {
    for (unsigned i = count; i-- > 0;) Bit((code >> i) & 1);
    return *this;
  }
  // A block header: final flag and type (0 stored, 1 fixed, 2 dynamic).
  TBitWriter& Block(bool bFinal, unsigned type) { return Bits(bFinal, 1).Bits(type, 2); }
  // A fixed-code literal or length symbol.
  TBitWriter& Symbol(unsigned s) {
    if (s < 144) return Code(0x30 + s, 8);
    if (s < 256) return Code(0x190 + s - 144, 9);
    if (s < 280) return Code(s - 256, 7);
    return Code(0xC0 + s - 280, 8);
  }
  TBitWriter& Distance(unsigned code, uint32_t extra, unsigned extraBits) {
    return Code(code, 5).Bits(extra, extraBits);
  }
  // A stored block of count copies of byte.
  TBitWriter& Stored(bool bFinal, std::size_t count, char byte) {
    Block(bFinal, 0);
    while (Used != 0) Bit(0);
    Bits(static_cast<uint32_t>(count), 16).Bits(static_cast<uint32_t>(~count & 0xFFFF), 16);
    Bytes.append(count, byte);
    return *this;
  }
  // A complete code-length code of all 19 symbols: 13 of 4 bits, 6 of 5.
  static std::vector<uint8_t> FullPrecode() {
    std::vector<uint8_t> precode(19, 4);
    for (unsigned s : {13, 14, 15, 16, 17, 18}) precode[s] = 5;
    return precode;
  }
  // A dynamic block's header as it stands: the counts, the code-length
  // code's lengths (by symbol, all 19 sent) and the code lengths in it.
  TBitWriter& DynamicHeader(bool bFinal, unsigned litLenCount, unsigned distanceCount,
                            const std::vector<uint8_t>& precode,
                            const std::vector<TLengthSymbol>& lengths) {
    static constexpr uint8_t order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};
    static constexpr unsigned repeatBits[3] = {2, 3, 7};
    Block(bFinal, 2).Bits(litLenCount - 257, 5).Bits(distanceCount - 1, 5).Bits(19 - 4, 4);
    for (uint8_t symbol : order) Bits(precode[symbol], 3);
    const std::vector<uint32_t> codes = CanonicalCodes(precode);
    for (const TLengthSymbol& l : lengths) {
      Code(codes[l.Symbol], precode[l.Symbol]);
      if (l.Symbol >= 16) Bits(l.Extra, repeatBits[l.Symbol - 16]);
    }
    return *this;
  }
  // A dynamic block with these codes, their lengths sent one by one; then
  // Coded and CodedDistance write its symbols.
  TBitWriter& Dynamic(bool bFinal, const std::vector<uint8_t>& litLen,
                      const std::vector<uint8_t>& distance) {
    std::vector<TLengthSymbol> lengths;
    for (uint8_t l : litLen) lengths.push_back({l});
    for (uint8_t l : distance) lengths.push_back({l});
    DynamicHeader(bFinal, static_cast<unsigned>(litLen.size()),
                  static_cast<unsigned>(distance.size()), FullPrecode(), lengths);
    LitLenLengths = litLen;
    DistanceLengths = distance;
    return *this;
  }
  TBitWriter& Coded(unsigned s) { return Code(CanonicalCodes(LitLenLengths)[s], LitLenLengths[s]); }
  TBitWriter& CodedDistance(unsigned code, uint32_t extra, unsigned extraBits) {
    return Code(CanonicalCodes(DistanceLengths)[code], DistanceLengths[code])
        .Bits(extra, extraBits);
  }
  std::string Done() {
    while (Used != 0) Bit(0);
    return Bytes;
  }

 private:
  void Bit(uint32_t b) {
    if (Used == 0) Bytes += '\0';
    Bytes.back() = static_cast<char>(Bytes.back() | (b << Used));
    Used = (Used + 1) % 8;
  }
  std::string Bytes;
  unsigned Used = 0;
  std::vector<uint8_t> LitLenLengths, DistanceLengths;
};

// Code lengths with the given symbols at the given lengths, the rest 0.
std::vector<uint8_t> Lengths(std::size_t count,
                             std::initializer_list<std::pair<unsigned, uint8_t>> set) {
  std::vector<uint8_t> lengths(count, 0);
  for (const auto& [symbol, length] : set) lengths[symbol] = length;
  return lengths;
}

// Inflates with the input handed over in pieces of pieceSize bytes.
std::string Inflate(TInflateMethod method, const std::string& stream,
                    std::size_t pieceSize = 1 << 20) {
  TInflater inflater;
  std::size_t at = 0;
  std::string out;
  inflater.Inflate(
      method,
      [&](uint8_t* buffer, std::size_t capacity) {
        const std::size_t n = std::min({capacity, pieceSize, stream.size() - at});
        stream.copy(reinterpret_cast<char*>(buffer), n, at);
        at += n;
        return n;
      },
      [&](const uint8_t* data, std::size_t size) {
        out.append(reinterpret_cast<const char*>(data), size);
      });
  return out;
}

std::string InflateError(TInflateMethod method, const std::string& stream) {
  try {
    Inflate(method, stream);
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

void ExpectInflates(TInflateMethod method, const TStreamCase& c) {
  SCOPED_TRACE(c.What);
  EXPECT_EQ(Inflate(method, c.Stream), c.Expected);
  EXPECT_EQ(Inflate(method, c.Stream, 1), c.Expected);  // the same when fed byte by byte
}

TEST(Inflater, FollowsTheDeflate64Codes) {
  // 65,536 bytes of history with markers where the far distances land:
  // "a" at 0 (65,536 back), "b" at 16,383 (49,153 back), "c" at 32,767
  // (32,769 back).
  auto history = [] {
    return TBitWriter()
        .Stored(false, 1, 'a')
        .Stored(false, 16382, 'x')
        .Stored(false, 1, 'b')
        .Stored(false, 16383, 'x')
        .Stored(false, 1, 'c')
        .Stored(false, 32768, 'y');
  };
  const std::string h =
      "a" + std::string(16382, 'x') + "b" + std::string(16383, 'x') + "c" + std::string(32768, 'y');
  const TStreamCase cases[] = {
      {"code 285 with 16 extra bits of ones: 65,538 bytes",
       TBitWriter()
           .Block(true, 1)
           .Symbol('a')
           .Symbol(285)
           .Bits(0xFFFF, 16)
           .Distance(0, 0, 0)
           .Symbol(256)
           .Done(),
       std::string(65539, 'a')},
      {"code 285 with no extra value: base 3",
       TBitWriter()
           .Block(true, 1)
           .Symbol('a')
           .Symbol('b')
           .Symbol(285)
           .Bits(0, 16)
           .Distance(1, 0, 0)
           .Symbol(256)
           .Done(),
       "ababa"},
      {"distance code 30: base 32,769",
       history().Block(true, 1).Symbol(257).Distance(30, 0, 14).Symbol(256).Done(), h + "cyy"},
      {"distance code 31: base 49,153",
       history().Block(true, 1).Symbol(257).Distance(31, 0, 14).Symbol(256).Done(), h + "bxx"},
      {"distance code 31 with all extra bits: 65,536, the whole window",
       history().Block(true, 1).Symbol(258).Distance(31, 16383, 14).Symbol(256).Done(), h + "axxx"},
      {"distance code 31 with extra 1: 49,154",
       history().Block(true, 1).Symbol(257).Distance(31, 1, 14).Symbol(256).Done(), h + "xbx"},
      {"distance code 30 with all extra bits: 49,152",
       history().Block(true, 1).Symbol(257).Distance(30, 16383, 14).Symbol('q').Symbol(256).Done(),
       h + "xxxq"},
      {"a dynamic block of 32 distance codes, code 31 used",
       history()
           .Dynamic(true, Lengths(286, {{256, 1}, {257, 1}}), std::vector<uint8_t>(32, 5))
           .Coded(257)
           .CodedDistance(31, 16383, 14)
           .Coded(256)
           .Done(),
       h + "axx"},
  };
  for (const TStreamCase& c : cases) ExpectInflates(TInflateMethod::imDeflate64, c);
}

// A 15-bit code 285 with its 16 extra bits and a 15-bit distance code 31
// with its 14 take 60 bits, more than one refill holds: the match, then a
// literal, 8 times over, so that it starts at every bit position of a byte.
TEST(Inflater, TakesTheLongestDeflate64MatchAtEveryBitPosition) {
  // Complete codes: one code of each length 1 to 14, and two of 15.
  std::vector<uint8_t> litLen = Lengths(286, {{256, 1}, {'b', 15}, {285, 15}});
  std::vector<uint8_t> distance = Lengths(32, {{1, 1}, {0, 15}, {31, 15}});
  for (uint8_t bits = 2; bits <= 14; ++bits) {
    litLen['a' + bits] = bits;
    distance[bits] = bits;
  }
  TBitWriter w;
  w.Stored(false, 1, 'a').Stored(false, 65535, 'x').Dynamic(true, litLen, distance);
  std::string expected = "a" + std::string(65535, 'x');
  for (int i = 0; i < 8; ++i) {
    w.Coded(285).Bits(0, 16).CodedDistance(31, 16383, 14).Coded('b');
    for (int k = 0; k < 3; ++k) expected += expected[expected.size() - 65536];
    expected += 'b';
  }
  ExpectInflates(TInflateMethod::imDeflate64, {"", w.Coded(256).Done(), expected});
}

TEST(Inflater, FollowsTheDeflateCodes) {
  const std::string h = "a" + std::string(32767, 'x');
  const TStreamCase cases[] = {
      {"code 285: 258 bytes, no extra bits",
       TBitWriter()
           .Block(true, 1)
           .Symbol('a')
           .Symbol(285)
           .Distance(0, 0, 0)
           .Symbol('b')
           .Symbol(256)
           .Done(),
       std::string(259, 'a') + "b"},
      {"distance code 29 with all extra bits: 32,768, the whole window",
       TBitWriter()
           .Stored(false, 1, 'a')
           .Stored(false, 32767, 'x')
           .Block(true, 1)
           .Symbol(258)
           .Distance(29, 8191, 13)
           .Symbol(256)
           .Done(),
       h + "axxx"},
      {"a dynamic block after a fixed one",
       TBitWriter()
           .Block(false, 1)
           .Symbol('z')
           .Symbol(256)
           .Dynamic(true, Lengths(286, {{'a', 2}, {256, 2}, {285, 1}}),
                    Lengths(30, {{0, 1}, {1, 1}}))
           .Coded('a')
           .Coded(285)
           .CodedDistance(0, 0, 0)
           .Coded(285)
           .CodedDistance(1, 0, 0)
           .Coded(256)
           .Done(),
       "z" + std::string(517, 'a')},
      {"a stored block after a fixed one, longer than the bits held",
       TBitWriter().Block(false, 1).Symbol('z').Symbol(256).Stored(true, 20, 'q').Done(),
       "z" + std::string(20, 'q')},
  };
  for (const TStreamCase& c : cases) ExpectInflates(TInflateMethod::imDeflate, c);
}

// zlib is the reference for Deflate: whatever it writes, at every level and
// with every strategy, comes out as it went in.
TEST(Inflater, InflatesZlibStreamsOfEveryLevelAndStrategy) {
  std::string text;
  uint64_t state = 1;
  while (text.size() < 300000) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const uint64_t r = state >> 33;
    if (r % 5 == 0 && text.size() > 1000) {
      text += text.substr(text.size() - 1 - r % 1000, 3 + (r >> 12) % 40);
    } else {
      text += static_cast<char>(r % 3 == 0 ? 'a' + r % 26 : r % 256);
    }
  }
  for (int strategy : {0, 1, 2, 3, 4}) {  // default, filtered, Huffman only, RLE, fixed
    for (int level = 0; level <= 9; ++level) {
      SCOPED_TRACE(testing::Message() << "level " << level << ", strategy " << strategy);
      const std::string stream = RawDeflate(text, level, strategy);
      EXPECT_EQ(Inflate(TInflateMethod::imDeflate, stream), text);
      EXPECT_EQ(Inflate(TInflateMethod::imDeflate, stream, 7), text);
    }
  }
}

// One inflater serves both methods in turn, as an extraction's does: the
// same bits are 259 bytes in Deflate, and a cut-off stream in Deflate64,
// where code 285 takes 16 extra bits.
TEST(Inflater, ServesBothMethodsInTurn) {
  const std::string stream =
      TBitWriter().Block(true, 1).Symbol('a').Symbol(285).Distance(0, 0, 0).Symbol(256).Done();
  TInflater inflater;
  auto run = [&](TInflateMethod method) {
    std::size_t at = 0, size = 0;
    inflater.Inflate(
        method,
        [&](uint8_t* buffer, std::size_t capacity) {
          const std::size_t n = std::min(capacity, stream.size() - at);
          stream.copy(reinterpret_cast<char*>(buffer), n, at);
          at += n;
          return n;
        },
        [&](const uint8_t*, std::size_t n) { size += n; });
    return size;
  };
  EXPECT_EQ(run(TInflateMethod::imDeflate), 259u);
  EXPECT_THROW(run(TInflateMethod::imDeflate64), TRunError);
  EXPECT_EQ(run(TInflateMethod::imDeflate), 259u);
}

struct TRejection {
  const char* What;
  std::string Stream;
  const char* Message;  // a part of the error's message
};

void ExpectRejections(TInflateMethod method, const std::vector<TRejection>& rows) {
  const std::string prefix =
      method == TInflateMethod::imDeflate64 ? "damaged Deflate64 data (" : "damaged Deflate data (";
  for (const TRejection& row : rows) {
    SCOPED_TRACE(row.What);
    const std::string error = InflateError(method, row.Stream);
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    EXPECT_NE(error.find(row.Message), std::string::npos) << error;
  }
}

class InflaterRejects : public testing::TestWithParam<TInflateMethod> {};

// Every rule by which the decoder refuses a stream, in both methods.
TEST_P(InflaterRejects, EveryDamageTheCoreKnows) {
  const bool b64 = GetParam() == TInflateMethod::imDeflate64;
  // A match as far back as the window reaches, one byte short of history.
  const std::string tooFar = b64 ? TBitWriter()
                                       .Stored(false, 65535, 'x')
                                       .Block(true, 1)
                                       .Symbol(257)
                                       .Distance(31, 16383, 14)
                                       .Symbol(256)
                                       .Done()
                                 : TBitWriter()
                                       .Stored(false, 32767, 'x')
                                       .Block(true, 1)
                                       .Symbol(257)
                                       .Distance(29, 8191, 13)
                                       .Symbol(256)
                                       .Done();
  const std::vector<uint8_t> precode = TBitWriter::FullPrecode();
  const std::vector<uint8_t> nineteenFourBit(19, 4);
  std::vector<uint8_t> onlyEight(19, 0);  // a single one-bit code: pattern 1 is unused
  onlyEight[8] = 1;
  const std::vector<uint8_t> twoDistances = {1, 1};
  ExpectRejections(
      GetParam(),
      {
          {"a distance as far as the window, before that much was written", tooFar,
           "distance too far back"},
          {"a distance at the very start",
           TBitWriter().Block(true, 1).Symbol(257).Distance(0, 0, 0).Done(),
           "distance too far back"},
          {"reserved block type", TBitWriter().Block(true, 3).Done(), "invalid block type"},
          {"fixed code 286", TBitWriter().Block(true, 1).Symbol(286).Done(),
           "invalid literal/length code"},
          {"stored length check fails", TBitWriter().Block(true, 0).Bits(5, 16).Bits(5, 16).Done(),
           "stored block length"},
          {"no end of block", TBitWriter().Block(true, 1).Symbol('a').Symbol('b').Done(),
           "truncated"},
          {"stored block cut short", TBitWriter().Stored(true, 100, 'x').Done().substr(0, 50),
           "truncated"},
          {"no final block", TBitWriter().Block(false, 1).Symbol('a').Symbol(256).Done(),
           "truncated"},
          {"over-subscribed code",
           TBitWriter()
               .Dynamic(true, Lengths(257, {{'a', 1}, {'b', 1}, {256, 1}}), twoDistances)
               .Done(),
           "over-subscribed code"},
          {"over-subscribed code-length code",
           TBitWriter().DynamicHeader(true, 257, 1, nineteenFourBit, {}).Done(),
           "over-subscribed code"},
          {"incomplete code of more than one bit",
           TBitWriter().Dynamic(true, Lengths(257, {{'a', 2}, {256, 2}}), twoDistances).Done(),
           "incomplete code"},
          {"repeat without a previous length",
           TBitWriter().DynamicHeader(true, 257, 1, precode, {{16, 0}}).Done(),
           "repeat without a length"},
          {"code lengths past the count",
           TBitWriter().DynamicHeader(true, 257, 1, precode, {{18, 127}, {18, 127}}).Done(),
           "code lengths overflow"},
          {"no end-of-block code",
           TBitWriter().Dynamic(true, Lengths(257, {{'a', 1}, {'b', 1}}), twoDistances).Done(),
           "no end-of-block code"},
          {"too many length codes", TBitWriter().DynamicHeader(true, 287, 1, precode, {}).Done(),
           "too many length or distance codes"},
          {"unused pattern of a one-code code-length code",
           TBitWriter().DynamicHeader(true, 257, 1, onlyEight, {}).Bits(1, 1).Done(),
           "invalid code length code"},
          {"unused pattern of a one-code distance code",
           TBitWriter()
               .Dynamic(true, Lengths(258, {{'a', 2}, {256, 2}, {257, 1}}), {1})
               .Coded('a')
               .Coded(257)
               .Bits(1, 1)
               .Done(),
           "invalid distance code"},
          {"unused pattern of a one-code literal/length code",
           TBitWriter().Dynamic(true, Lengths(257, {{256, 1}}), {0}).Bits(1, 1).Done(),
           "invalid literal/length code"},
      });
}

INSTANTIATE_TEST_SUITE_P(BothMethods, InflaterRejects,
                         testing::Values(TInflateMethod::imDeflate, TInflateMethod::imDeflate64),
                         [](const testing::TestParamInfo<TInflateMethod>& info) {
                           return info.param == TInflateMethod::imDeflate64 ? "Deflate64"
                                                                            : "Deflate";
                         });

// What Deflate64 allows and Deflate does not (the Deflate64 side is in
// FollowsTheDeflate64Codes).
TEST(Inflater, RefusesDeflate64CodesInDeflate) {
  ExpectRejections(
      TInflateMethod::imDeflate,
      {
          {"fixed distance code 30",
           TBitWriter().Block(true, 1).Symbol('a').Symbol(257).Distance(30, 0, 0).Done(),
           "invalid distance code"},
          {"fixed distance code 31",
           TBitWriter().Block(true, 1).Symbol('a').Symbol(257).Distance(31, 0, 0).Done(),
           "invalid distance code"},
          {"a dynamic block of 31 distance codes",
           TBitWriter().DynamicHeader(true, 257, 31, TBitWriter::FullPrecode(), {}).Done(),
           "too many length or distance codes"},
      });
}

}  // namespace
}  // namespace velmor
