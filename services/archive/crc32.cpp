#include "services/archive/crc32.h"

#include <zlib.h>

#if VELMOR_CRC32_CARRYLESS
#include <immintrin.h>
#if defined(_MSC_VER)
#include <intrin.h>  // __cpuid
#endif
#if defined(__GNUC__) || defined(__clang__)
// Only this file's folding code may use the instructions; the rest of the
// program is built for the plain processor and calls it after asking CPUID.
#define VELMOR_CARRYLESS_TARGET __attribute__((target("pclmul,sse4.1")))
#else
#define VELMOR_CARRYLESS_TARGET
#endif
#endif

namespace velmor {

namespace detail {

uint32_t Crc32Fallback(uint32_t crc, const void* data, std::size_t size) {
  return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), size));
}

#if VELMOR_CRC32_CARRYLESS

namespace {

// The constants, derived here rather than copied. The CRC keeps its
// remainder reflected: bit 31 - d holds the coefficient of x^d, and taking
// one more message bit is a shift right with P folded back in for the x^32
// that falls out. XPowMod(n) is x^n mod P in that form.
constexpr uint32_t ReflectedPoly = 0xEDB88320u;

constexpr uint32_t XPowMod(unsigned n) {
  uint32_t r = 0x80000000u;  // x^0
  for (unsigned i = 0; i < n; ++i) r = (r >> 1) ^ ((r & 1) != 0 ? ReflectedPoly : 0);
  return r;
}

// A polynomial of degree 32 or less as a 33-bit reflected operand of the
// multiply: bit 32 - d holds x^d. A remainder is XPowMod(n) << 1.
constexpr uint64_t Operand(uint32_t remainder) { return uint64_t{remainder} << 1; }

// floor(x^64 / P) by long division in plain bit order (bit d holds x^d),
// then reflected into the 33-bit operand form.
constexpr uint64_t BarrettQuotient() {
  constexpr uint64_t plain = 0x104C11DB7ull;  // P with its x^32 term
  uint64_t remainder = 0, quotient = 0;
  for (int d = 64; d >= 0; --d) {
    remainder = (remainder << 1) | (d == 64 ? 1u : 0u);
    if ((remainder >> 32) != 0) {
      remainder ^= plain;
      quotient |= uint64_t{1} << d;
    }
  }
  uint64_t reflected = 0;
  for (int d = 0; d <= 32; ++d)
    if (((quotient >> d) & 1) != 0) reflected |= uint64_t{1} << (32 - d);
  return reflected;
}

// A 16-byte block as loaded holds x^(127 - k) in bit k, counted from its
// end; moving it t bits forward multiplies it by x^t. Multiplying a 64-bit
// lane by a 33-bit operand c puts the product's top term at bit 0, so in the
// frame of the block t bits on, the low lane (the higher powers) comes out
// times c / x^(t + 32) and the high lane times c / x^(t - 32). Hence
// x^(t + 32) and x^(t - 32) mod P, and what comes out, congruent modulo P,
// fits in 96 bits.
constexpr uint64_t Fold512Low = Operand(XPowMod(4 * 128 + 32));
constexpr uint64_t Fold512High = Operand(XPowMod(4 * 128 - 32));
constexpr uint64_t Fold128Low = Operand(XPowMod(128 + 32));
constexpr uint64_t Fold128High = Operand(XPowMod(128 - 32));
// The last block, times x^32 for the CRC: its low lane folds into the rest
// with x^96, then the low 32 bits of that with x^64, leaving 64 bits for
// the Barrett reduction with floor(x^64 / P) and P itself.
constexpr uint64_t Reduce96 = Operand(XPowMod(96));
constexpr uint64_t Reduce64 = Operand(XPowMod(64));
constexpr uint64_t Barrett = BarrettQuotient();
constexpr uint64_t Poly = Operand(ReflectedPoly) | 1;  // and its x^32 in bit 0

// Folding pays from one block on: measured in a chain of calls, 16 bytes
// take 12 ns folded and 45 ns through zlib's tables, 64 bytes 20 and 176.
constexpr std::size_t Block = 16;

VELMOR_CARRYLESS_TARGET __m128i Pair(uint64_t low, uint64_t high) {
  return _mm_set_epi32(static_cast<int>(high >> 32), static_cast<int>(high & 0xFFFFFFFFu),
                       static_cast<int>(low >> 32), static_cast<int>(low & 0xFFFFFFFFu));
}

VELMOR_CARRYLESS_TARGET __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// x moved forward by the distance the constants k stand for, plus next.
VELMOR_CARRYLESS_TARGET __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

}  // namespace

VELMOR_CARRYLESS_TARGET uint32_t Crc32Carryless(uint32_t crc, const void* data, std::size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (size < Block) return Crc32Fallback(crc, p, size);
  // The running CRC, inverted as zlib keeps it, goes into the first bytes.
  const __m128i start = _mm_cvtsi32_si128(static_cast<int>(~crc));
  const __m128i fold128 = Pair(Fold128Low, Fold128High);
  __m128i x;
  if (size >= 4 * Block) {
    __m128i x0 = _mm_xor_si128(Load(p), start), x1 = Load(p + Block), x2 = Load(p + 2 * Block),
            x3 = Load(p + 3 * Block);
    p += 4 * Block;
    size -= 4 * Block;
    const __m128i fold512 = Pair(Fold512Low, Fold512High);
    for (; size >= 4 * Block; p += 4 * Block, size -= 4 * Block) {
      x0 = Fold(x0, fold512, Load(p));
      x1 = Fold(x1, fold512, Load(p + Block));
      x2 = Fold(x2, fold512, Load(p + 2 * Block));
      x3 = Fold(x3, fold512, Load(p + 3 * Block));
    }
    x = Fold(Fold(Fold(x0, fold128, x1), fold128, x2), fold128, x3);
  } else {
    x = _mm_xor_si128(Load(p), start);
    p += Block;
    size -= Block;
  }
  for (; size >= Block; p += Block, size -= Block) x = Fold(x, fold128, Load(p));

  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  const __m128i reduce = Pair(Reduce96, Reduce64), barrett = Pair(Barrett, Poly);
  // 128 bits to 96, then to 64.
  x = _mm_xor_si128(_mm_clmulepi64_si128(x, reduce, 0x00), _mm_srli_si128(x, 8));
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), reduce, 0x10),
                    _mm_srli_si128(x, 4));
  // Barrett: the quotient from the top 32 bits, its multiple of P cancels
  // them and leaves the remainder in bits 32..63.
  const __m128i quotient = _mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x00);
  x = _mm_xor_si128(x, _mm_clmulepi64_si128(_mm_and_si128(quotient, low32), barrett, 0x10));
  crc = ~static_cast<uint32_t>(_mm_extract_epi32(x, 1));
  return Crc32Fallback(crc, p, size);
}

bool HasCarrylessCrc32() {
#if defined(_MSC_VER)
  int registers[4];
  __cpuid(registers, 1);
  const int ecx = registers[2];  // bit 1 carry-less multiply, bit 19 SSE4.1
  return (ecx & (1 << 1)) != 0 && (ecx & (1 << 19)) != 0;
#else
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#endif
}

#endif

}  // namespace detail

uint32_t Crc32(uint32_t crc, const void* data, std::size_t size) {
#if VELMOR_CRC32_CARRYLESS
  static const bool bCarryless = detail::HasCarrylessCrc32();
  if (bCarryless) return detail::Crc32Carryless(crc, data, size);
#endif
  return detail::Crc32Fallback(crc, data, size);
}

}  // namespace velmor
