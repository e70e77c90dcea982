// Inflates Deflate (zip method 8) and Deflate64 ("enhanced deflate", zip
// method 9) with one decoder. Deflate64 is deflate with a 64 KiB window,
// length code 285 as base 3 with 16 extra bits, and distance codes 30 and 31
// (bases 32769 and 49153, 14 extra bits each); in Deflate, 285 means 258 and
// distance codes 30 and 31 are invalid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/errors.h"

namespace velmor {

// The stream itself is damaged or cut short, as opposed to what its input
// or output raised.
class TDamagedStream : public TRunError {
 public:
  using TRunError::TRunError;
};

enum class TInflateMethod { imDeflate, imDeflate64 };

class TInflater {
 public:
  // Pulls compressed bytes into buffer; 0 means the data has ended.
  using TInput = std::function<std::size_t(uint8_t* buffer, std::size_t capacity)>;
  // Receives inflated bytes in large pieces, in order.
  using TOutput = std::function<void(const uint8_t* data, std::size_t size)>;

  TInflater();

  // Inflates one whole stream, up to its final block. Damaged or truncated
  // data raises TDamagedStream (ekArchive); what input and output raise
  // passes through.
  void Inflate(TInflateMethod method, const TInput& input, const TOutput& output);

 private:
  // A decoding table: a root level indexed by the stream's next bits (as
  // many as its kind's root bits), and sub-tables for the longer codes,
  // all of one size. Grown to the largest a stream has needed, never shrunk.
  struct TTable {
    std::vector<uint32_t> Entries;
  };

  // The stream's bits, LSB first: the low Held() bits of Bits are real, the
  // bits above them are the stream's next bits or zero; Pos is the first
  // byte not yet wholly in Bits. Only Count's low byte counts: taking a
  // table entry subtracts all of it, whose low byte is the bits it takes.
  struct TBitCursor {
    uint64_t Bits = 0;
    unsigned Count = 0;
    const uint8_t* Pos = nullptr;
    const uint8_t* End = nullptr;

    unsigned Held() const { return Count & 0xFF; }
    std::size_t Readable() const { return static_cast<std::size_t>(End - Pos); }
    void Refill();  // at least 56 real bits; needs 8 readable bytes at Pos
    uint32_t Take(unsigned count);
    // The entry of the next code; a sub-table's takes the root bits.
    uint32_t Lookup(const uint32_t* entries, unsigned rootBits);
    // Takes the entry's code and extra bits; gives the extra bits' value.
    uint32_t TakeEntry(uint32_t entry);
  };

  // A table pair for one block: literals and lengths, and distances.
  struct TCodes {
    TTable LitLen, Distance;
  };

  [[noreturn]] void Damaged(const char16_t* what) const;
  void BuildTable(TTable& table, const uint8_t* lengths, unsigned symbols, unsigned rootBits,
                  const uint32_t* symbolEntries) const;
  void TopUp(std::size_t least);
  void Refill();
  void Flush();
  void Slide();
  void StoredBlock();
  void ReadDynamicTables();
  void HuffmanBlock(const TCodes& codes);
  bool PastTheEnd() const;

  TInflateMethod Method = TInflateMethod::imDeflate;
  const TInput* Input = nullptr;
  const TOutput* Output = nullptr;

  // Left unset when made: no byte of either is read before it is written.
  std::unique_ptr<uint8_t[]> In;
  TBitCursor Cursor;
  uint64_t TotalIn = 0;  // bytes the input delivered
  uint64_t Padding = 0;  // zero bytes put after its end
  bool bInputEnded = false;

  // Inflated bytes: the window before Out, [Flushed, Out) not yet handed on.
  std::unique_ptr<uint8_t[]> Window;
  std::size_t Out = 0, Flushed = 0;

  TCodes Fixed[2];  // by method
  TCodes Dynamic;
  TTable Precode;
};

}  // namespace velmor
