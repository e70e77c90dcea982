#include "services/archive/inflater.h"

#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "platform/errors.h"

namespace velmor {

namespace {

constexpr std::size_t MaxWindowSize = 65536;
constexpr std::size_t MaxMatch = 3 + 65535;
// The window slides once this much follows it; pieces this big go out,
// small enough to be still in the cache for their CRC-32 and write.
constexpr std::size_t FlushAt = MaxWindowSize + (1u << 18);
// Room past FlushAt for what one turn of the hot loop writes: the literals
// of one refill (fewer than 56), then one match or stored block, and the
// overshoot of its 16-byte copies.
constexpr std::size_t WindowCapacity = FlushAt + 56 + MaxMatch + 16;
constexpr std::size_t InCapacity = 1u << 16;
// Zero bytes a truncated stream may pull before it is called truncated;
// a whole stream never needs more than the bit buffer holds.
constexpr uint64_t MaxPadding = 64;

// Table entries: code bits in 0-5 (so that a shift by them needs no mask),
// extra bits (or a sub-table's index bits) in 6-10, kind flags in 11-14,
// value (literal, base, sub-table start) in 16-31.
constexpr uint32_t kLiteral = 1u << 11;
constexpr uint32_t kSubTable = 1u << 12;
constexpr uint32_t kEndOfBlock = 1u << 13;
constexpr uint32_t kInvalid = 1u << 14;

constexpr uint32_t Entry(uint32_t value, uint32_t extraBits) {
  return value << 16 | extraBits << 6;
}
constexpr uint32_t CodeBits(uint32_t entry) { return entry & 63; }
constexpr uint32_t ExtraBits(uint32_t entry) { return (entry >> 6) & 31; }
constexpr uint32_t Value(uint32_t entry) { return entry >> 16; }

// Lengths of the codes 257 to 284; 285 differs by method.
constexpr uint16_t LengthBase[28] = {3,  4,  5,  6,  7,  8,  9,  10, 11, 13,  15,  17,  19,  23,
                                     27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227};
constexpr uint8_t LengthExtra[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                     2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
constexpr uint16_t DistanceBase[32] = {1,    2,    3,    4,     5,     7,     9,     13,
                                       17,   25,   33,   49,    65,    97,    129,   193,
                                       257,  385,  513,  769,   1025,  1537,  2049,  3073,
                                       4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr uint8_t DistanceExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                       7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr uint8_t PrecodeOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                      11, 4,  12, 3, 13, 2, 14, 1, 15};

constexpr unsigned MaxCodeBits = 15;
constexpr unsigned LitLenRootBits = 10;
constexpr unsigned DistanceRootBits = 8;
constexpr unsigned PrecodeRootBits = 7;

// What tells the two methods apart: the window, what symbol 285 and the
// distance codes 30 and 31 mean, and how many distance codes a block has.
struct TMethodRules {
  const char16_t* Name;
  std::size_t WindowSize;
  unsigned DistanceCodes;
  unsigned MatchBits;  // the most a length's extra bits and a distance take
  std::array<uint32_t, 288> LitLen;
  std::array<uint32_t, 32> Distance;
};

constexpr TMethodRules Rules(TInflateMethod method) {
  const bool b64 = method == TInflateMethod::imDeflate64;
  TMethodRules r{b64 ? u"Deflate64" : u"Deflate",
                 b64 ? MaxWindowSize : 32768,
                 b64 ? 32u : 30u,
                 b64 ? 16u + 15u + 14u : 5u + 15u + 13u,
                 {},
                 {}};
  for (unsigned s = 0; s < 288; ++s) {
    if (s < 256) {
      r.LitLen[s] = kLiteral | Entry(s, 0);
    } else if (s == 256) {
      r.LitLen[s] = kEndOfBlock;
    } else if (s < 285) {
      r.LitLen[s] = Entry(LengthBase[s - 257], LengthExtra[s - 257]);
    } else if (s == 285) {
      r.LitLen[s] = b64 ? Entry(3, 16) : Entry(258, 0);
    } else {
      r.LitLen[s] = kInvalid;  // 286 and 287 exist only in the fixed code
    }
  }
  for (unsigned s = 0; s < 32; ++s)
    r.Distance[s] = s < r.DistanceCodes ? Entry(DistanceBase[s], DistanceExtra[s]) : kInvalid;
  return r;
}

constexpr TMethodRules MethodRules[2] = {Rules(TInflateMethod::imDeflate),
                                         Rules(TInflateMethod::imDeflate64)};

const TMethodRules& RulesOf(TInflateMethod method) { return MethodRules[static_cast<int>(method)]; }

constexpr std::array<uint32_t, 19> PrecodeEntries = [] {
  std::array<uint32_t, 19> entries{};
  for (unsigned s = 0; s < 19; ++s) entries[s] = Entry(s, 0);
  return entries;
}();

// Each byte with its bits in reverse order.
constexpr std::array<uint8_t, 256> ReversedBytes = [] {
  std::array<uint8_t, 256> table{};
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned i = 0; i < 8; ++i) table[b] |= static_cast<uint8_t>(((b >> i) & 1) << (7 - i));
  return table;
}();

// A code of up to 15 bits, its first bit last: Huffman codes are sent from
// their top bit, the bit buffer is read from its bottom.
uint32_t Reversed(uint32_t code, unsigned bits) {
  return static_cast<uint32_t>(ReversedBytes[code & 0xFF] << 8 |
                               ReversedBytes[(code >> 8) & 0xFF]) >>
         (16 - bits);
}

uint64_t LoadLittleEndian64(const uint8_t* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) {
    uint64_t swapped = 0;
    for (int i = 0; i < 8; ++i, v >>= 8) swapped = swapped << 8 | (v & 0xFF);
    v = swapped;
  }
  return v;
}

}  // namespace

inline void TInflater::TBitCursor::Refill() {
  Bits |= LoadLittleEndian64(Pos) << Count;
  Pos += (63 - Count) >> 3;
  Count |= 56;
}

inline uint32_t TInflater::TBitCursor::Take(unsigned count) {
  const uint32_t v = static_cast<uint32_t>(Bits & ((uint64_t{1} << count) - 1));
  Bits >>= count;
  Count -= count;
  return v;
}

inline uint32_t TInflater::TBitCursor::Decode(const uint32_t* entries, unsigned rootBits) {
  uint32_t e = entries[Bits & ((1u << rootBits) - 1)];
  if (e & kSubTable) [[unlikely]] {
    Bits >>= rootBits;
    Count -= rootBits;
    e = entries[Value(e) + (Bits & ((1u << ExtraBits(e)) - 1))];
  }
  Bits >>= CodeBits(e);
  Count -= CodeBits(e);
  return e;
}

TInflater::TInflater() : In(InCapacity + 8), Window(WindowCapacity) {
  const std::size_t largest =
      (std::size_t{1} << LitLenRootBits) + 288 * (1u << (MaxCodeBits - LitLenRootBits));
  Dynamic.LitLen.Entries.reserve(largest);
  Dynamic.Distance.Entries.reserve(largest);
  Precode.Entries.reserve(largest);
  uint8_t litLen[288], distance[32];
  std::memset(litLen, 8, 144);
  std::memset(litLen + 144, 9, 112);
  std::memset(litLen + 256, 7, 24);
  std::memset(litLen + 280, 8, 8);
  std::memset(distance, 5, 32);
  for (TInflateMethod method : {TInflateMethod::imDeflate, TInflateMethod::imDeflate64}) {
    TCodes& fixed = Fixed[static_cast<int>(method)];
    BuildTable(fixed.LitLen, litLen, 288, LitLenRootBits, RulesOf(method).LitLen.data());
    BuildTable(fixed.Distance, distance, 32, DistanceRootBits, RulesOf(method).Distance.data());
  }
}

// Damage found in the zeros put after the input's end is the input's end.
void TInflater::Damaged(const char16_t* what) const {
  throw TRunError(TErrorKind::ekArchive, std::u16string(u"damaged ") + RulesOf(Method).Name +
                                             u" data (" + (PastTheEnd() ? u"truncated" : what) +
                                             u")");
}

// Canonical codes from code lengths. A code must be complete, as zlib also
// demands, but for one of a single one-bit code or none at all, which
// encoders write for a block with at most one distance: its unused pattern
// decodes as invalid.
void TInflater::BuildTable(TTable& table, const uint8_t* lengths, unsigned symbols,
                           unsigned rootBits, const uint32_t* symbolEntries) const {
  unsigned count[MaxCodeBits + 1] = {};
  for (unsigned s = 0; s < symbols; ++s) ++count[lengths[s]];
  count[0] = 0;
  int left = 1;
  unsigned maxBits = 0;
  for (unsigned bits = 1; bits <= MaxCodeBits; ++bits) {
    left = left * 2 - static_cast<int>(count[bits]);
    if (left < 0) Damaged(u"over-subscribed code");
    if (count[bits] != 0) maxBits = bits;
  }
  if (left > 0 && maxBits > 1) Damaged(u"incomplete code");
  const unsigned subBits = maxBits > rootBits ? maxBits - rootBits : 0;
  uint32_t next[MaxCodeBits + 2] = {};
  for (unsigned bits = 1; bits <= MaxCodeBits; ++bits)
    next[bits + 1] = (next[bits] + count[bits]) << 1;

  std::vector<uint32_t>& e = table.Entries;
  e.assign(std::size_t{1} << rootBits, kInvalid);
  const uint32_t rootMask = (1u << rootBits) - 1;
  for (unsigned s = 0; s < symbols; ++s) {
    const unsigned bits = lengths[s];
    if (bits == 0) continue;
    const uint32_t pattern = Reversed(next[bits]++, bits);
    const uint32_t entry = symbolEntries[s];
    if (bits <= rootBits) {
      for (uint32_t i = pattern; i <= rootMask; i += 1u << bits) e[i] = entry | bits;
      continue;
    }
    uint32_t& link = e[pattern & rootMask];
    if (!(link & kSubTable)) {
      link = kSubTable | Entry(static_cast<uint32_t>(e.size()), subBits);
      e.resize(e.size() + (std::size_t{1} << subBits), kInvalid);
    }
    uint32_t* sub = e.data() + Value(e[pattern & rootMask]);
    for (uint32_t i = pattern >> rootBits; i < (1u << subBits); i += 1u << (bits - rootBits))
      sub[i] = entry | (bits - rootBits);
  }
}

// Keeps at least 8 bytes readable at the cursor: moves what is left to the
// front and fills the rest; past the end of the input, zeros. Never inlined,
// like Slide: in the hot loop that keeps the cursor's copy in registers.
[[gnu::noinline]] void TInflater::TopUp() {
  uint8_t* const base = In.data();
  std::size_t left = static_cast<std::size_t>(Cursor.End - Cursor.Pos);
  std::memmove(base, Cursor.Pos, left);
  while (!bInputEnded && left < InCapacity) {
    std::size_t n = (*Input)(base + left, InCapacity - left);
    bInputEnded = n == 0;
    left += n;
    TotalIn += n;
  }
  if (left < 8) {
    if (Padding >= MaxPadding) Damaged(u"truncated");
    std::memset(base + left, 0, 8);
    left += 8;
    Padding += 8;
  }
  Cursor.Pos = base;
  Cursor.End = base + left;
}

void TInflater::Refill() {
  if (Cursor.NeedsTopUp()) TopUp();
  Cursor.Refill();
}

void TInflater::Flush() {
  if (Out > Flushed) (*Output)(Window.data() + Flushed, Out - Flushed);
  Flushed = Out;
}

[[gnu::noinline]] void TInflater::Slide() {
  Flush();
  const std::size_t keep = RulesOf(Method).WindowSize;
  std::memmove(Window.data(), Window.data() + Out - keep, keep);
  Out = Flushed = keep;
}

void TInflater::Inflate(TInflateMethod method, const TInput& input, const TOutput& output) {
  Method = method;
  Input = &input;
  Output = &output;
  Cursor = TBitCursor{0, 0, In.data(), In.data()};
  TotalIn = Padding = 0;
  bInputEnded = false;
  Out = Flushed = 0;
  bool bFinal = false;
  while (!bFinal) {
    Refill();
    bFinal = Cursor.Take(1) != 0;
    switch (Cursor.Take(2)) {
      case 0: StoredBlock(); break;
      case 1: HuffmanBlock(Fixed[static_cast<int>(method)]); break;
      case 2:
        ReadDynamicTables();
        HuffmanBlock(Dynamic);
        break;
      default: Damaged(u"invalid block type");
    }
  }
  if (PastTheEnd()) Damaged(u"truncated");
  Flush();
}

void TInflater::StoredBlock() {
  Cursor.Take(Cursor.Count & 7);
  Refill();
  const uint32_t length = Cursor.Take(16);
  if (length != (~Cursor.Take(16) & 0xFFFF)) Damaged(u"stored block length");
  if (Out >= FlushAt) Slide();
  uint8_t* const w = Window.data();
  uint32_t left = length;
  for (; left > 0 && Cursor.Count >= 8; --left) w[Out++] = static_cast<uint8_t>(Cursor.Take(8));
  if (left == 0) return;
  // The bit buffer is empty: the rest is copied straight from the input.
  Cursor.Bits = 0;
  while (left > 0) {
    if (Cursor.Pos == Cursor.End) TopUp();
    std::size_t n = std::min<std::size_t>(left, static_cast<std::size_t>(Cursor.End - Cursor.Pos));
    std::memcpy(w + Out, Cursor.Pos, n);
    Out += n;
    Cursor.Pos += n;
    left -= static_cast<uint32_t>(n);
  }
}

void TInflater::ReadDynamicTables() {
  const TMethodRules& rules = RulesOf(Method);
  Refill();
  const unsigned litLenCount = Cursor.Take(5) + 257;
  const unsigned distanceCount = Cursor.Take(5) + 1;
  const unsigned precodeCount = Cursor.Take(4) + 4;
  if (litLenCount > 286 || distanceCount > rules.DistanceCodes)
    Damaged(u"too many length or distance codes");
  uint8_t precodeLengths[19] = {};
  for (unsigned i = 0; i < precodeCount; ++i) {
    if (Cursor.Count < 3) Refill();
    precodeLengths[PrecodeOrder[i]] = static_cast<uint8_t>(Cursor.Take(3));
  }
  BuildTable(Precode, precodeLengths, 19, PrecodeRootBits, PrecodeEntries.data());

  uint8_t lengths[286 + 32];
  const unsigned total = litLenCount + distanceCount;
  for (unsigned i = 0; i < total;) {
    Refill();
    const uint32_t e = Cursor.Decode(Precode.Entries.data(), PrecodeRootBits);
    if (e & kInvalid) Damaged(u"invalid code length code");
    const unsigned symbol = Value(e);
    if (symbol < 16) {
      lengths[i++] = static_cast<uint8_t>(symbol);
      continue;
    }
    uint8_t repeated = 0;
    unsigned times = 0;
    if (symbol == 16) {
      if (i == 0) Damaged(u"repeat without a length");
      repeated = lengths[i - 1];
      times = 3 + Cursor.Take(2);
    } else if (symbol == 17) {
      times = 3 + Cursor.Take(3);
    } else {
      times = 11 + Cursor.Take(7);
    }
    if (i + times > total) Damaged(u"code lengths overflow");
    std::memset(lengths + i, repeated, times);
    i += times;
  }
  if (lengths[256] == 0) Damaged(u"no end-of-block code");
  BuildTable(Dynamic.LitLen, lengths, litLenCount, LitLenRootBits, rules.LitLen.data());
  BuildTable(Dynamic.Distance, lengths + litLenCount, distanceCount, DistanceRootBits,
             rules.Distance.data());
}

// The hot loop works on local copies of the cursor and the output position,
// so that they stay in registers while bytes are stored; damage leaves the
// loop before it is raised, so that nothing takes their address.
void TInflater::HuffmanBlock(const TCodes& codes) {
  const uint32_t* const lit = codes.LitLen.Entries.data();
  const uint32_t* const dist = codes.Distance.Entries.data();
  const unsigned matchBits = RulesOf(Method).MatchBits;
  uint8_t* const w = Window.data();
  TBitCursor c = Cursor;
  std::size_t out = Out;
  auto refill = [&] {
    if (c.NeedsTopUp()) [[unlikely]] {
      Cursor = c;
      TopUp();
      c = Cursor;
    }
    c.Refill();
  };
  const char16_t* damage = nullptr;
  for (;;) {
    if (out >= FlushAt) [[unlikely]] {
      Out = out;
      Slide();
      out = Out;
    }
    refill();
    // Literals while the bits left surely hold the next code.
    uint32_t e = c.Decode(lit, LitLenRootBits);
    while ((e & kLiteral) && c.Count >= MaxCodeBits) {
      w[out++] = static_cast<uint8_t>(Value(e));
      e = c.Decode(lit, LitLenRootBits);
    }
    if (e & kLiteral) {
      w[out++] = static_cast<uint8_t>(Value(e));
      continue;
    }
    if (e & (kEndOfBlock | kInvalid)) [[unlikely]] {
      if (e & kInvalid) damage = u"invalid literal/length code";
      break;
    }
    // What is left of a refill's 56 bits often holds the whole match.
    if (c.Count < matchBits) refill();
    const uint32_t length = Value(e) + c.Take(ExtraBits(e));
    const uint32_t d = c.Decode(dist, DistanceRootBits);
    if (d & kInvalid) [[unlikely]] {
      damage = u"invalid distance code";
      break;
    }
    const uint32_t back = Value(d) + c.Take(ExtraBits(d));
    if (back > out) [[unlikely]] {
      damage = u"distance too far back";
      break;
    }
    uint8_t* to = w + out;
    const uint8_t* from = to - back;
    uint8_t* const end = to + length;
    if (back >= 16) {
      do {
        std::memcpy(to, from, 16);
        to += 16;
        from += 16;
      } while (to < end);
    } else if (back >= 8) {
      do {
        std::memcpy(to, from, 8);
        to += 8;
        from += 8;
      } while (to < end);
    } else if (back == 1) {
      std::memset(to, *from, length);
    } else {
      do *to++ = *from++;
      while (to < end);
    }
    out += length;
  }
  Cursor = c;
  Out = out;
  if (damage != nullptr) Damaged(damage);
}

// A stream that needed the zeros put after the input's end was cut short.
bool TInflater::PastTheEnd() const {
  const uint64_t unread = static_cast<uint64_t>(Cursor.End - Cursor.Pos);
  const uint64_t consumedBits = (TotalIn + Padding - unread) * 8 - Cursor.Count;
  return consumedBits > TotalIn * 8;
}

}  // namespace velmor
