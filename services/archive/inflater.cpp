#include "services/archive/inflater.h"

#include <algorithm>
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
// of one refill (fewer than 56) or one match or stored block, and the
// overshoot of its copies (a match's first 32 bytes go out at once).
constexpr std::size_t WindowCapacity = FlushAt + MaxMatch + 32;
constexpr std::size_t InCapacity = 1u << 16;
// Zeros put once after the input's end: more than is ever read ahead of
// the bits taken (the bit buffer's 8 bytes and the 16 of one turn of the
// hot loop), so that a stream that pulls more has run past its end.
constexpr std::size_t EndPadding = 32;

// Table entries:
// - bits 0-5: the bits the entry takes, its code's and its extra bits', so
//   that a shift by them needs no mask and the extra bits come with the code;
// - bits 6-7: zero, so that the low byte is the bits taken;
// - bits 8-11: the code's own bits (a sub-table's index bits), so that the
//   extra bits are the taken bits above them;
// - bits 12-15: the kind;
// - bits 16-31: the value (literal, base, sub-table start); in the
//   literal/length table, whose values stay below 2^15, bit 31 marks a length
//   whose extra bits (Deflate64's 16) leave too few for its distance, so
//   that a refill must come between them.
constexpr uint32_t kLongLength = 1u << 31;
constexpr uint32_t kLiteral = 1u << 12;
constexpr uint32_t kSubTable = 1u << 13;
constexpr uint32_t kEndOfBlock = 1u << 14;
constexpr uint32_t kInvalid = 1u << 15;

constexpr uint32_t Entry(uint32_t value, uint32_t extraBits) { return value << 16 | extraBits; }
// The symbol's entry for a code of this many bits.
constexpr uint32_t Coded(uint32_t entry, uint32_t codeBits) {
  return entry + codeBits + (codeBits << 8);
}
constexpr uint32_t TakenBits(uint32_t entry) { return entry & 63; }
constexpr uint32_t CodeBits(uint32_t entry) { return (entry >> 8) & 15; }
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
// Root literals taken between refills: the refill's 56 bits hold them and
// the longest code after them.
constexpr unsigned RootLiteralsPerRefill = (56 - MaxCodeBits) / LitLenRootBits;

// What tells the two methods apart: the window, what symbol 285 and the
// distance codes 30 and 31 mean, and how many distance codes a block has.
struct TMethodRules {
  const char16_t* Name;
  std::size_t WindowSize;
  unsigned DistanceCodes;
  std::array<uint32_t, 288> LitLen;
  std::array<uint32_t, 32> Distance;
};

constexpr TMethodRules Rules(TInflateMethod method) {
  const bool b64 = method == TInflateMethod::imDeflate64;
  TMethodRules r{
      b64 ? u"Deflate64" : u"Deflate", b64 ? MaxWindowSize : 32768, b64 ? 32u : 30u, {}, {}};
  for (unsigned s = 0; s < 288; ++s) {
    if (s < 256) {
      r.LitLen[s] = kLiteral | Entry(s, 0);
    } else if (s == 256) {
      r.LitLen[s] = kEndOfBlock;
    } else if (s < 285) {
      r.LitLen[s] = Entry(LengthBase[s - 257], LengthExtra[s - 257]);
    } else if (s == 285) {
      r.LitLen[s] = b64 ? kLongLength | Entry(3, 16) : Entry(258, 0);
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

// Held() is below 64: its low six bits are all of it.
inline void TInflater::TBitCursor::Refill() {
  Bits |= LoadLittleEndian64(Pos) << (Count & 63);
  Pos += (~Count & 63) >> 3;
  Count |= 56;
}

inline uint32_t TInflater::TBitCursor::Take(unsigned count) {
  const uint32_t v = static_cast<uint32_t>(Bits & ((uint64_t{1} << count) - 1));
  Bits >>= count;
  Count -= count;
  return v;
}

inline uint32_t TInflater::TBitCursor::Lookup(const uint32_t* entries, unsigned rootBits) {
  uint32_t e = entries[Bits & ((1u << rootBits) - 1)];
  if (e & kSubTable) [[unlikely]] {
    TakeEntry(e);
    e = entries[Value(e) + (Bits & ((1u << CodeBits(e)) - 1))];
  }
  return e;
}

// Masks of the low n bits: a load is cheaper than computing one.
constexpr std::array<uint64_t, 64> LowBits = [] {
  std::array<uint64_t, 64> masks{};
  for (unsigned n = 0; n < 64; ++n) masks[n] = (uint64_t{1} << n) - 1;
  return masks;
}();

inline uint32_t TInflater::TBitCursor::TakeEntry(uint32_t entry) {
  const uint64_t taken = Bits & LowBits[TakenBits(entry)];
  Bits >>= TakenBits(entry);
  Count -= entry;  // the entry's low byte is the bits taken
  return static_cast<uint32_t>(taken >> CodeBits(entry));
}

TInflater::TInflater()
    : In(std::make_unique_for_overwrite<uint8_t[]>(InCapacity + EndPadding)),
      Window(std::make_unique_for_overwrite<uint8_t[]>(WindowCapacity)) {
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
  throw TDamagedStream(TErrorKind::ekArchive, std::u16string(u"damaged ") + RulesOf(Method).Name +
                                                  u" data (" +
                                                  (PastTheEnd() ? u"truncated" : what) + u")");
}

// Canonical codes from code lengths. A code must be complete, as zlib also
// demands, but for one of a single one-bit code or none at all, which
// encoders write for a block with at most one distance: its unused pattern
// decodes as invalid. A complete code writes every entry it uses, so that
// only those two need the table cleared.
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
  // The symbols in the order of their canonical codes: by length, then by
  // symbol.
  uint16_t order[288];
  unsigned first[MaxCodeBits + 2] = {};
  for (unsigned bits = 1; bits <= MaxCodeBits; ++bits) first[bits + 1] = first[bits] + count[bits];
  for (unsigned s = 0; s < symbols; ++s)
    if (lengths[s] != 0) order[first[lengths[s]]++] = static_cast<uint16_t>(s);

  // The codes longer than the root bits follow all shorter ones, so their
  // first root bits are the root's last patterns: each of those leads to a
  // sub-table of the longest code's remaining bits.
  const uint32_t rootSize = 1u << rootBits, rootMask = rootSize - 1;
  const unsigned shortBits = std::min(maxBits, rootBits);
  const unsigned subBits = maxBits - shortBits;
  uint32_t firstLong = 0;
  for (unsigned bits = 1; bits <= rootBits; ++bits) firstLong = (firstLong + count[bits]) << 1;
  firstLong = maxBits > rootBits ? firstLong >> 1 : rootSize;
  const std::size_t size = rootSize + (std::size_t{rootSize - firstLong} << subBits);
  std::vector<uint32_t>& e = table.Entries;
  if (e.size() < size) e.resize(size);
  uint32_t* const root = e.data();
  if (left > 0) std::fill(root, root + rootSize, kInvalid);

  // A code of b bits stands in every 2^b-th root entry from its pattern.
  // The codes go in shortest first, and before those of each length the
  // entries so far are doubled: after the codes of b bits, the first 2^b
  // entries are right, and doubling them up to the root's size fills it.
  unsigned next = 0;  // into order
  uint32_t code = 0;
  std::size_t filled = 1;
  for (unsigned bits = 1; bits <= shortBits; ++bits, code <<= 1, filled *= 2) {
    std::memcpy(root + filled, root, filled * sizeof *root);
    for (unsigned n = 0; n < count[bits]; ++n, ++code)
      root[Reversed(code, bits)] = Coded(symbolEntries[order[next++]], bits);
  }
  for (; filled < rootSize; filled *= 2) std::memcpy(root + filled, root, filled * sizeof *root);
  for (uint32_t prefix = firstLong; prefix < rootSize; ++prefix)
    root[Reversed(prefix, rootBits)] =
        kSubTable | Entry(rootSize + ((prefix - firstLong) << subBits), rootBits) | subBits << 8;

  for (unsigned bits = rootBits + 1; bits <= maxBits; ++bits, code <<= 1) {
    for (unsigned n = 0; n < count[bits]; ++n, ++code) {
      const uint32_t pattern = Reversed(code, bits);
      const uint32_t entry = Coded(symbolEntries[order[next++]], bits - rootBits);
      uint32_t* sub = root + Value(root[pattern & rootMask]);
      for (uint32_t i = pattern >> rootBits; i < (1u << subBits); i += 1u << (bits - rootBits))
        sub[i] = entry;
    }
  }
}

// Keeps at least `least` bytes readable at the cursor: moves what is left
// to the front and fills the rest; past the end of the input, zeros. Never
// inlined, like Slide: in the hot loop that keeps the cursor's copy in
// registers.
[[gnu::noinline]] void TInflater::TopUp(std::size_t least) {
  uint8_t* const base = In.get();
  std::size_t left = static_cast<std::size_t>(Cursor.End - Cursor.Pos);
  std::memmove(base, Cursor.Pos, left);
  while (!bInputEnded && left < InCapacity) {
    std::size_t n = (*Input)(base + left, InCapacity - left);
    bInputEnded = n == 0;
    left += n;
    TotalIn += n;
  }
  if (left < least) {
    if (Padding != 0) Damaged(u"truncated");
    std::memset(base + left, 0, EndPadding);
    left += EndPadding;
    Padding = EndPadding;
  }
  Cursor.Pos = base;
  Cursor.End = base + left;
}

void TInflater::Refill() {
  if (Cursor.Readable() < 8) TopUp(8);
  Cursor.Refill();
}

void TInflater::Flush() {
  if (Out > Flushed) (*Output)(Window.get() + Flushed, Out - Flushed);
  Flushed = Out;
}

[[gnu::noinline]] void TInflater::Slide() {
  Flush();
  const std::size_t keep = RulesOf(Method).WindowSize;
  std::memmove(Window.get(), Window.get() + Out - keep, keep);
  Out = Flushed = keep;
}

void TInflater::Inflate(TInflateMethod method, const TInput& input, const TOutput& output) {
  Method = method;
  Input = &input;
  Output = &output;
  Cursor = TBitCursor{0, 0, In.get(), In.get()};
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
  Cursor.Take(Cursor.Held() & 7);
  Refill();
  const uint32_t length = Cursor.Take(16);
  if (length != (~Cursor.Take(16) & 0xFFFF)) Damaged(u"stored block length");
  if (Out >= FlushAt) Slide();
  uint8_t* const w = Window.get();
  uint32_t left = length;
  for (; left > 0 && Cursor.Held() >= 8; --left) w[Out++] = static_cast<uint8_t>(Cursor.Take(8));
  if (left == 0) return;
  // The bit buffer is empty: the rest is copied straight from the input.
  Cursor.Bits = 0;
  while (left > 0) {
    if (Cursor.Pos == Cursor.End) TopUp(8);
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
    if (Cursor.Held() < 3) Refill();
    precodeLengths[PrecodeOrder[i]] = static_cast<uint8_t>(Cursor.Take(3));
  }
  BuildTable(Precode, precodeLengths, 19, PrecodeRootBits, PrecodeEntries.data());

  uint8_t lengths[286 + 32];
  const unsigned total = litLenCount + distanceCount;
  for (unsigned i = 0; i < total;) {
    Refill();
    const uint32_t e = Cursor.Lookup(Precode.Entries.data(), PrecodeRootBits);
    if (e & kInvalid) Damaged(u"invalid code length code");
    Cursor.TakeEntry(e);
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
// loop before it is raised, so that nothing takes their address. Each turn
// starts with the bit buffer full and the next code's entry looked up.
void TInflater::HuffmanBlock(const TCodes& codes) {
  const uint32_t* const lit = codes.LitLen.Entries.data();
  const uint32_t* const dist = codes.Distance.Entries.data();
  constexpr uint32_t litMask = (1u << LitLenRootBits) - 1;
  constexpr uint32_t distMask = (1u << DistanceRootBits) - 1;
  uint8_t* const w = Window.get();
  uint8_t* const flushAt = w + FlushAt;
  TBitCursor c = Cursor;
  uint8_t* to = w + Out;
  // One turn refills at most twice, from at most this many bytes.
  constexpr std::size_t turnBytes = 16;
  auto topUp = [&] {
    if (c.Readable() < turnBytes) [[unlikely]] {
      Cursor = c;
      TopUp(turnBytes);
      c = Cursor;
    }
  };
  const char16_t* damage = nullptr;
  topUp();
  c.Refill();
  uint32_t e = lit[c.Bits & litMask];
  for (;;) {
    topUp();
    if (to >= flushAt) [[unlikely]] {
      Out = static_cast<std::size_t>(to - w);
      Slide();
      to = w + Out;
    }
    if (e & kLiteral) {
      // A refill holds this many root literals and the look-up after them.
      for (unsigned i = 0; i < RootLiteralsPerRefill && (e & kLiteral); ++i) {
        c.TakeEntry(e);
        *to++ = static_cast<uint8_t>(Value(e));
        e = lit[c.Bits & litMask];
      }
      c.Refill();
      continue;
    }
    if (e & kSubTable) {
      e = c.Lookup(lit, LitLenRootBits);
      if (e & kLiteral) {
        c.TakeEntry(e);
        *to++ = static_cast<uint8_t>(Value(e));
        c.Refill();
        e = lit[c.Bits & litMask];
        continue;
      }
    }
    uint32_t length;
    if (e & (kEndOfBlock | kInvalid | kLongLength)) [[unlikely]] {
      if (!(e & kLongLength)) {
        if (e & kInvalid) damage = u"invalid literal/length code";
        c.TakeEntry(e);
        break;
      }
      length = Value(e & ~kLongLength) + c.TakeEntry(e);
      c.Refill();
    } else {
      length = Value(e) + c.TakeEntry(e);
    }
    uint32_t d = dist[c.Bits & distMask];
    if (d & (kSubTable | kInvalid)) [[unlikely]] {
      d = c.Lookup(dist, DistanceRootBits);
      if (d & kInvalid) {
        damage = u"invalid distance code";
        break;
      }
    }
    const uint32_t back = Value(d) + c.TakeEntry(d);
    if (back > static_cast<std::size_t>(to - w)) [[unlikely]] {
      damage = u"distance too far back";
      break;
    }
    // The next code's look-up goes ahead of the copy.
    c.Refill();
    e = lit[c.Bits & litMask];
    const uint8_t* from = to - back;
    uint8_t* const end = to + length;
    if (back >= 16) {
      std::memcpy(to, from, 16);
      std::memcpy(to + 16, from + 16, 16);
      for (to += 32, from += 32; to < end; to += 16, from += 16) std::memcpy(to, from, 16);
    } else if (back >= 8) {
      do {
        std::memcpy(to, from, 8);
        to += 8;
        from += 8;
      } while (to < end);
    } else if (back == 1) {
      const uint64_t run = uint64_t{*from} * 0x0101010101010101u;
      do {
        std::memcpy(to, &run, 8);
        std::memcpy(to + 8, &run, 8);
        to += 16;
      } while (to < end);
    } else {
      do *to++ = *from++;
      while (to < end);
    }
    to = end;
  }
  Cursor = c;
  Out = static_cast<std::size_t>(to - w);
  if (damage != nullptr) Damaged(damage);
}

// A stream that needed the zeros put after the input's end was cut short.
bool TInflater::PastTheEnd() const {
  const uint64_t unread = static_cast<uint64_t>(Cursor.End - Cursor.Pos);
  const uint64_t consumedBits = (TotalIn + Padding - unread) * 8 - Cursor.Held();
  return consumedBits > TotalIn * 8;
}

}  // namespace velmor
