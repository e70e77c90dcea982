// CRC-32 against zlib's crc32_z, for the function the zip reader calls and
// for each way it can take. Every piece sits at the end of its own heap
// block, so that a read past it is a sanitizer's error.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "services/archive/crc32.h"

namespace velmor {
namespace {

using TCrc32 = uint32_t (*)(uint32_t crc, const void* data, std::size_t size);

struct TPath {
  const char* Name;
  TCrc32 Function;  // null where this processor lacks it
};

void PrintTo(const TPath& path, std::ostream* out) { *out << path.Name; }

TCrc32 Carryless() {
#if VELMOR_CRC32_CARRYLESS
  if (detail::HasCarrylessCrc32()) return detail::Crc32Carryless;
#endif
  return nullptr;
}

const TPath Paths[] = {
    {"Chosen", Crc32},
    {"Carryless", Carryless()},
    {"Fallback", detail::Crc32Fallback},
};

std::vector<uint8_t> RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

uint32_t Zlib(uint32_t crc, const uint8_t* data, std::size_t size) {
  return static_cast<uint32_t>(crc32_z(crc, data, size));
}

class Crc32Agrees : public testing::TestWithParam<TPath> {
 protected:
  void SetUp() override {
    if (GetParam().Function == nullptr) GTEST_SKIP() << "no carry-less multiply here";
  }

  // Checks the first size bytes of source, alignment bytes into a block of
  // their own that ends where they end. (A null pointer, as the empty block
  // at alignment 0 has, is zlib's way of asking for the start value: 0.)
  void Check(uint32_t crc, const std::vector<uint8_t>& source, std::size_t size,
             std::size_t alignment) {
    std::vector<uint8_t> block(alignment + size);
    std::copy(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(size),
              block.begin() + static_cast<std::ptrdiff_t>(alignment));
    const uint8_t* data = block.data() + alignment;
    ASSERT_EQ(GetParam().Function(crc, data, size), Zlib(crc, data, size))
        << size << " bytes at alignment " << alignment << " from " << crc;
  }
};

TEST_P(Crc32Agrees, AtEverySizeAndAlignment) {
  const std::vector<uint8_t> bytes = RandomBytes((3u << 20) + 17, 1);
  std::vector<std::size_t> sizes;
  for (std::size_t size = 0; size <= 300; ++size) sizes.push_back(size);
  for (std::size_t size : {(1u << 20) + 1, (1u << 20) + 63, (3u << 20) + 17}) sizes.push_back(size);
  for (std::size_t size : sizes)
    for (std::size_t alignment = 0; alignment < 16; ++alignment)
      for (uint32_t start : {0u, 0x9E3779B9u}) {
        Check(start, bytes, size, alignment);
        if (HasFatalFailure()) return;
      }
}

// Pieces of random sizes, mostly short with now and then a long one, as
// the extraction hands them over.
TEST_P(Crc32Agrees, ChainedOverRandomPieces) {
  const std::vector<uint8_t> bytes = RandomBytes(1u << 20, 2);
  for (unsigned seed = 0; seed < 8; ++seed) {
    std::mt19937 random(seed);
    uint32_t crc = 0;
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t most = random() % 8 == 0 ? 70000 : 200;
      const std::size_t size = std::min<std::size_t>(random() % (most + 1), bytes.size() - at);
      crc = GetParam().Function(crc, bytes.data() + at, size);
      at += size;
    }
    EXPECT_EQ(crc, Zlib(0, bytes.data(), bytes.size())) << "pieces from seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, Crc32Agrees, testing::ValuesIn(Paths),
                         [](const testing::TestParamInfo<TPath>& info) {
                           return std::string(info.param.Name);
                         });

}  // namespace
}  // namespace velmor
