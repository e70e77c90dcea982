// CRC-32 of zip entries (the reflected polynomial 0xEDB88320), with zlib's
// crc32_z semantics: start from 0, chain over pieces of any size and
// alignment. On x86 processors with carry-less multiply it folds 64 bytes a
// round; elsewhere, and for the last 15 bytes or fewer, it is zlib's crc32_z.
#pragma once

#include <cstddef>
#include <cstdint>

#if (defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)) && \
    !defined(_M_ARM64EC)
#define VELMOR_CRC32_CARRYLESS 1
#else
#define VELMOR_CRC32_CARRYLESS 0
#endif

namespace velmor {

uint32_t Crc32(uint32_t crc, const void* data, std::size_t size);

namespace detail {

// The ways Crc32 chooses between, for tests that hold them to each other.
#if VELMOR_CRC32_CARRYLESS
// Whether this processor has carry-less multiply and SSE4.1; only then may
// Crc32Carryless be called.
bool HasCarrylessCrc32();
uint32_t Crc32Carryless(uint32_t crc, const void* data, std::size_t size);
#endif
uint32_t Crc32Fallback(uint32_t crc, const void* data, std::size_t size);

}  // namespace detail

}  // namespace velmor
