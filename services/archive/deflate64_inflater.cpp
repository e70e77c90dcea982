/*
 * Decodes a raw Deflate64 stream, pulling compressed bytes through one callback and handing the
 * result out in large pieces through another. Inflate reads each block's header and passes the
 * block to a stored copy or to the Huffman loop, whose tables are either fixed or just built from
 * the block's own code lengths. The decoding steps share one bit cursor over the input buffer and
 * one window, which is both the history that matches copy from and the output waiting to be
 * flushed. Bits must be refilled before they are taken, and output must be flushed before the
 * window slides over it. Damage is thrown as a TRunError, by which time earlier pieces may already
 * have gone out.
 */
#include "services/archive/deflate64_inflater.h"

#include <cstring>
#include <string>

#include "platform/errors.h"

namespace velmor {

namespace {

constexpr std::size_t WindowSize = 65536;
constexpr std::size_t MaxMatch = 3 + 65535;
// The window slides once this much follows it; pieces this big go out.
constexpr std::size_t FlushAt = WindowSize + (1u << 20);
// Room past FlushAt for one match or stored block, and for 16-byte copies.
constexpr std::size_t WindowCapacity = FlushAt + MaxMatch + 64;
constexpr std::size_t InCapacity = 1u << 16;
// Zero bytes a truncated stream may pull before it is called truncated;
// a whole stream never needs more than the bit buffer holds.
constexpr uint64_t MaxPadding = 64;

// Table entries: code bits in 0-4, kind flags in 5-8, extra bits (or a
// sub-table's index bits) in 9-13, value (literal, base, sub-table start) in
// 16-31.
constexpr uint32_t kLiteral = 1u << 5;
constexpr uint32_t kSubTable = 1u << 6;
constexpr uint32_t kEndOfBlock = 1u << 7;
constexpr uint32_t kInvalid = 1u << 8;

// Bits 0-8 stay clear here, so BuildTable can OR in the code length and the kind flags.
constexpr uint32_t Entry(uint32_t value, uint32_t extraBits) { return value << 16 | extraBits << 9; }
constexpr uint32_t CodeBits(uint32_t entry) { return entry & 31; }
constexpr uint32_t ExtraBits(uint32_t entry) { return (entry >> 9) & 31; }
constexpr uint32_t Value(uint32_t entry) { return entry >> 16; }

// The last entry is symbol 285: base 3 with 16 extra bits, so lengths 3 to 65538, which is where
// MaxMatch comes from.
constexpr uint16_t LengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                     31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr uint8_t LengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Codes 30 and 31 reach past 32768. The largest distance is 49153 plus 14 one bits (16383), or
// 65536, exactly the window.
constexpr uint16_t DistanceBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,
                                       17,   25,   33,   49,   65,   97,    129,   193,
                                       257,  385,  513,  769,  1025, 1537,  2049,  3073,
                                       4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr uint8_t DistanceExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                       7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr uint8_t PrecodeOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr unsigned MaxCodeBits = 15;
constexpr unsigned LitLenRootBits = 10;
constexpr unsigned DistanceRootBits = 8;
constexpr unsigned PrecodeRootBits = 7;

[[noreturn]] void Damaged(const char16_t* what) {
  throw TRunError(TErrorKind::ekArchive, std::u16string(u"damaged Deflate64 data (") + what + u")");
}

uint32_t LitLenEntry(unsigned symbol) {
  if (symbol < 256) return kLiteral | Entry(symbol, 0);
  if (symbol == 256) return kEndOfBlock;
  if (symbol <= 285) return Entry(LengthBase[symbol - 257], LengthExtra[symbol - 257]);
  return kInvalid;  // 286 and 287 exist only in the fixed code
}

uint32_t DistanceEntry(unsigned symbol) { return Entry(DistanceBase[symbol], DistanceExtra[symbol]); }

uint32_t PrecodeEntry(unsigned symbol) { return Entry(symbol, 0); }

// Huffman codes arrive top bit first while the bit buffer is read from its bottom, so tables are
// indexed by the reversed code: 110 becomes 011.
uint32_t Reversed(uint32_t code, unsigned bits) {
  uint32_t out = 0;
  for (unsigned i = 0; i < bits; ++i, code >>= 1) out = out << 1 | (code & 1);
  return out;
}

// Canonical codes from code lengths. An incomplete code is allowed (its
// unused patterns decode as invalid); an over-subscribed one is damage.
void BuildTable(TDeflate64Inflater::TTable& table, const uint8_t* lengths, unsigned symbols,
                unsigned rootBits, uint32_t (*entryOf)(unsigned)) {
  unsigned count[MaxCodeBits + 1] = {};
  for (unsigned s = 0; s < symbols; ++s) ++count[lengths[s]];
  // Length 0 means the symbol has no code, so it must not count as one.
  count[0] = 0;
  // Unused codes at each length: doubled per extra bit, less those assigned. Lengths 1, 2, 2 give
  // 1, then 0, a complete code; three codes of length 1 give 2 - 3 = -1, which is refused.
  int left = 1;
  unsigned maxBits = 0;
  for (unsigned bits = 1; bits <= MaxCodeBits; ++bits) {
    left = left * 2 - static_cast<int>(count[bits]);
    if (left < 0) Damaged(u"over-subscribed code");
    if (count[bits] != 0) maxBits = bits;
  }
  // Each sub-table is sized for the longest code, so one index width serves them all.
  const unsigned subBits = maxBits > rootBits ? maxBits - rootBits : 0;
  // First canonical code of each length. Lengths 1, 2, 2 give next[1] = 0 and next[2] = (0 + 1) <<
  // 1 = 2, hence the codes 0, 10 and 11.
  uint32_t next[MaxCodeBits + 2] = {};
  for (unsigned bits = 1; bits <= MaxCodeBits; ++bits) next[bits + 1] = (next[bits] + count[bits]) << 1;

  table.RootBits = rootBits;
  std::vector<uint32_t>& e = table.Entries;
  e.assign(std::size_t{1} << rootBits, kInvalid);
  const uint32_t rootMask = (1u << rootBits) - 1;
  for (unsigned s = 0; s < symbols; ++s) {
    const unsigned bits = lengths[s];
    if (bits == 0) continue;
    const uint32_t pattern = Reversed(next[bits]++, bits);
    const uint32_t entry = entryOf(s);
    if (bits <= rootBits) {
      // The bits above a short code belong to whatever follows, so the entry is repeated for all
      // their values: a 3-bit pattern 011 fills 3, 11, 19 and so on.
      for (uint32_t i = pattern; i <= rootMask; i += 1u << bits) e[i] = entry | bits;
      continue;
    }
    // The first long code with these root bits opens the sub-table at the current end of the
    // vector. The link is written before the resize, which may move the entries and leave the
    // reference dangling; that is why the start is read again through e below.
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

uint64_t LoadLittleEndian64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

// Needs 8 readable bytes at Pos and Count below 64. It leaves 56 to 63 bits held: with Count 13,
// Pos moves 6 bytes and 13 | 56 = 61. Bits above Count may already hold part of the next byte; the
// next refill ORs the same values there. That holds only while Pos moves with the buffer, so
// StoredBlock clears Bits before copying directly.
void TDeflate64Inflater::TBitCursor::Refill() {
  Bits |= LoadLittleEndian64(Pos) << Count;
  Pos += (63 - Count) >> 3;
  Count |= 56;
}

uint32_t TDeflate64Inflater::TBitCursor::Take(unsigned count) {
  const uint32_t v = static_cast<uint32_t>(Bits & ((uint64_t{1} << count) - 1));
  Bits >>= count;
  Count -= count;
  return v;
}

// Takes the code's bits only; extra bits stay for a following Take. A 12-bit code with 10 root
// bits drops 10 here, then the 2 recorded in its sub-table entry. An invalid pattern comes back as
// kInvalid, which callers must test before using the value.
uint32_t TDeflate64Inflater::TBitCursor::Decode(const uint32_t* entries, unsigned rootBits) {
  uint32_t e = entries[Bits & ((1u << rootBits) - 1)];
  if (e & kSubTable) {
    Bits >>= rootBits;
    Count -= rootBits;
    e = entries[Value(e) + (Bits & ((1u << ExtraBits(e)) - 1))];
  }
  Bits >>= CodeBits(e);
  Count -= CodeBits(e);
  return e;
}

TDeflate64Inflater::TDeflate64Inflater() : In(InCapacity + 8), Window(WindowCapacity) {
  // At worst each of 288 symbols opens its own sub-table of 32 entries: 1024 + 9216 = 10240. This
  // also covers the distance table's 256 + 32 * 128 and keeps sub-table starts within 16 bits.
  const std::size_t largest = (std::size_t{1} << LitLenRootBits) + 288 * (1u << (MaxCodeBits - LitLenRootBits));
  LitLen.Entries.reserve(largest);
  Distance.Entries.reserve(largest);
  Precode.Entries.reserve(largest);
  // The fixed code of block type 1. Its longest code has 9 bits, so it needs no sub-tables, and
  // its 32 distance codes of 5 bits use every pattern.
  uint8_t lengths[288];
  std::memset(lengths, 8, 144);
  std::memset(lengths + 144, 9, 112);
  std::memset(lengths + 256, 7, 24);
  std::memset(lengths + 280, 8, 8);
  BuildTable(FixedLitLen, lengths, 288, LitLenRootBits, LitLenEntry);
  std::memset(lengths, 5, 32);
  BuildTable(FixedDistance, lengths, 32, DistanceRootBits, DistanceEntry);
}

// Keeps at least 8 bytes readable at the cursor: moves what is left to the
// front and fills the rest; past the end of the input, zeros.
void TDeflate64Inflater::TopUp() {
  uint8_t* const base = In.data();
  std::size_t left = static_cast<std::size_t>(Cursor.End - Cursor.Pos);
  std::memmove(base, Cursor.Pos, left);
  // One call may return less than asked for, so this repeats until the buffer is full. A return of
  // 0 is remembered as the end, and the callback is not called again during this stream.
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

void TDeflate64Inflater::Refill() {
  if (Cursor.NeedsTopUp()) TopUp();
  Cursor.Refill();
}

void TDeflate64Inflater::Flush() {
  if (Out > Flushed) (*Output)(Window.data() + Flushed, Out - Flushed);
  Flushed = Out;
}

// Needs at least WindowSize bytes of output, which callers ensure by sliding only from FlushAt on.
// The last 65536 bytes stay as history, so every later distance is in range.
void TDeflate64Inflater::Slide() {
  Flush();
  std::memmove(Window.data(), Window.data() + Out - WindowSize, WindowSize);
  Out = Flushed = WindowSize;
}

// Resets all stream state, so the object can be reused, even after a throw. The two callbacks are
// kept by address and must outlive the call.
void TDeflate64Inflater::Inflate(const TInput& input, const TOutput& output) {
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
      case 1: HuffmanBlock(FixedLitLen, FixedDistance); break;
      case 2:
        ReadDynamicTables();
        HuffmanBlock(LitLen, Distance);
        break;
      default: Damaged(u"invalid block type");
    }
  }
  // Checked before the last flush, so the final piece of a truncated stream is not delivered.
  CheckEnd();
  Flush();
}

void TDeflate64Inflater::StoredBlock() {
  // Drops the rest of the current byte, since the buffer is filled by whole bytes: with 53 bits
  // held, 53 & 7 = 5 go and 48 remain.
  Cursor.Take(Cursor.Count & 7);
  Refill();
  const uint32_t length = Cursor.Take(16);
  // The second field is the complement of the first: length 5 is followed by 0xFFFA.
  if (length != (~Cursor.Take(16) & 0xFFFF)) Damaged(u"stored block length");
  if (Out >= FlushAt) Slide();
  uint8_t* const w = Window.data();
  uint32_t left = length;
  // The refill also took in data bytes that follow the two length fields; these must come out
  // before the direct copy starts at Pos.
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

void TDeflate64Inflater::ReadDynamicTables() {
  Refill();
  const unsigned litLenCount = Cursor.Take(5) + 257;
  const unsigned distanceCount = Cursor.Take(5) + 1;
  const unsigned precodeCount = Cursor.Take(4) + 4;
  // Five bits can give up to 288, but only 286 symbols are valid here. The limit also keeps both
  // sets of lengths within the array below, as distanceCount cannot exceed 32.
  if (litLenCount > 286) Damaged(u"too many length codes");
  uint8_t precodeLengths[19] = {};
  for (unsigned i = 0; i < precodeCount; ++i) {
    // The three counts leave at least 42 bits, enough for 14 lengths of 3 bits; up to 19 may come.
    if (Cursor.Count < 3) Refill();
    precodeLengths[PrecodeOrder[i]] = static_cast<uint8_t>(Cursor.Take(3));
  }
  BuildTable(Precode, precodeLengths, 19, PrecodeRootBits, PrecodeEntry);

  uint8_t lengths[286 + 32];
  const unsigned total = litLenCount + distanceCount;
  // Both sets of lengths form one sequence, so a repeat may run from the literal/length codes into
  // the distance codes.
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
  BuildTable(LitLen, lengths, litLenCount, LitLenRootBits, LitLenEntry);
  BuildTable(Distance, lengths + litLenCount, distanceCount, DistanceRootBits, DistanceEntry);
}

// The hot loop works on local copies of the cursor and the output position,
// so that they stay in registers while bytes are stored.
void TDeflate64Inflater::HuffmanBlock(const TTable& litLen, const TTable& distance) {
  const uint32_t* const lit = litLen.Entries.data();
  const uint32_t* const dist = distance.Entries.data();
  uint8_t* const w = Window.data();
  TBitCursor c = Cursor;
  std::size_t out = Out;
  // TopUp works on the member cursor, so the local copy is stored before the call and reloaded
  // after it.
  auto refill = [&] {
    if (c.NeedsTopUp()) {
      Cursor = c;
      TopUp();
      c = Cursor;
    }
    c.Refill();
  };
  for (;;) {
    // One check per turn suffices: what follows writes at most three literals, or two and a match,
    // and the room past FlushAt holds that.
    if (out >= FlushAt) {
      Out = out;
      Slide();
      out = Out;
    }
    refill();
    // Three codes of at most 15 bits fit in the 56 bits of a refill.
    uint32_t e = c.Decode(lit, LitLenRootBits);
    if (e & kLiteral) {
      w[out++] = static_cast<uint8_t>(Value(e));
      e = c.Decode(lit, LitLenRootBits);
      if (e & kLiteral) {
        w[out++] = static_cast<uint8_t>(Value(e));
        e = c.Decode(lit, LitLenRootBits);
        if (e & kLiteral) {
          w[out++] = static_cast<uint8_t>(Value(e));
          continue;
        }
      }
    }
    if (e & kEndOfBlock) break;
    if (e & kInvalid) Damaged(u"invalid literal/length code");
    // Length extra (16), distance code (15) and its extra (14) fit in 56.
    refill();
    // The extra bits follow the code directly: symbol 265 has base 11 and one extra bit, giving 11
    // or 12.
    const uint32_t length = Value(e) + c.Take(ExtraBits(e));
    const uint32_t d = c.Decode(dist, DistanceRootBits);
    if (d & kInvalid) Damaged(u"invalid distance code");
    const uint32_t back = Value(d) + c.Take(ExtraBits(d));
    if (back > out) Damaged(u"distance too far back");
    uint8_t* to = w + out;
    const uint8_t* from = to - back;
    uint8_t* const end = to + length;
    // With the source at least 16 bytes behind, each block reads only finished bytes. It may write
    // up to 15 bytes past the end, which later output overwrites.
    if (back >= 16) {
      do {
        std::memcpy(to, from, 16);
        to += 16;
        from += 16;
      } while (to < end);
    } else if (back == 1) {
      std::memset(to, *from, length);
    } else {
      // For distances 2 to 15 the source overlaps what is being written, and bytes must go one at
      // a time so that the pattern repeats: distance 3 after "abc" with length 7 gives "abcabca".
      do *to++ = *from++;
      while (to < end);
    }
    out += length;
  }
  Cursor = c;
  Out = out;
}

// A stream that needed the zeros put after the input's end was cut short.
void TDeflate64Inflater::CheckEnd() const {
  const uint64_t unread = static_cast<uint64_t>(Cursor.End - Cursor.Pos);
  // Bits still held were read but not used, so they are subtracted. With 10 input bytes, 8 zeros,
  // 6 unread and 20 bits held, (18 - 6) * 8 - 20 = 76, within the 80 real bits; with 8 held it is
  // 88, and the stream was cut short.
  const uint64_t consumedBits = (TotalIn + Padding - unread) * 8 - Cursor.Count;
  if (consumedBits > TotalIn * 8) Damaged(u"truncated");
}

}  // namespace velmor
