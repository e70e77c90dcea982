// One owning type per kind of handle, each with its own invalid value and
// its own way of being closed, so that no path closes a handle by hand.
#pragma once

#include <utility>

#include "platform/platform.h"

namespace velmor {

// Holds at most one handle; Value equals TTraits::Invalid when it holds none. Closing goes through
// Platform(), which aborts when none is set, so a handle still held must be destroyed while a
// platform is installed.
template <class TTraits>
class TUniqueHandle {
 public:
  TUniqueHandle() = default;
  explicit TUniqueHandle(THandleValue value) : Value(value) {}
  TUniqueHandle(const TUniqueHandle&) = delete;
  TUniqueHandle& operator=(const TUniqueHandle&) = delete;
  TUniqueHandle(TUniqueHandle&& other) noexcept : Value(other.Release()) {}
  TUniqueHandle& operator=(TUniqueHandle&& other) noexcept {
    // On self-assignment Release leaves Value invalid first, so Reset closes nothing and puts the
    // same handle back.
    Reset(other.Release());
    return *this;
  }
  ~TUniqueHandle() { Reset(); }

  THandleValue Get() const { return Value; }
  bool IsValid() const { return Value != TTraits::Invalid; }
  explicit operator bool() const { return IsValid(); }
  // The caller takes over closing the handle; the destructor then finds nothing to close.
  THandleValue Release() { return std::exchange(Value, TTraits::Invalid); }
  void Reset(THandleValue value = TTraits::Invalid) {
    THandleValue old = std::exchange(Value, value);
    if (old != TTraits::Invalid) TTraits::Close(old);
  }

 private:
  THandleValue Value = TTraits::Invalid;
};

struct TFileHandleTraits {
  static constexpr THandleValue Invalid = InvalidHandleValue;
  static void Close(THandleValue h) { Platform().CloseHandle(h); }
};
struct TFindHandleTraits {
  static constexpr THandleValue Invalid = InvalidHandleValue;
  static void Close(THandleValue h) { Platform().FindClose(h); }
};
struct TSnapshotHandleTraits {
  static constexpr THandleValue Invalid = InvalidHandleValue;
  static void Close(THandleValue h) { Platform().CloseHandle(h); }
};
struct TProcessHandleTraits {
  static constexpr THandleValue Invalid = NullHandleValue;
  static void Close(THandleValue h) { Platform().CloseHandle(h); }
};
struct TMutexHandleTraits {
  static constexpr THandleValue Invalid = NullHandleValue;
  static void Close(THandleValue h) { Platform().CloseHandle(h); }
};
struct TTokenHandleTraits {
  static constexpr THandleValue Invalid = NullHandleValue;
  static void Close(THandleValue h) { Platform().CloseHandle(h); }
};
// An item ID list is memory from the COM task allocator, so it is freed rather than closed.
struct TItemIdListTraits {
  static constexpr THandleValue Invalid = NullHandleValue;
  static void Close(THandleValue h) { Platform().CoTaskMemFree(h); }
};

using TFileHandle = TUniqueHandle<TFileHandleTraits>;
using TFindHandle = TUniqueHandle<TFindHandleTraits>;
using TSnapshotHandle = TUniqueHandle<TSnapshotHandleTraits>;
using TProcessHandle = TUniqueHandle<TProcessHandleTraits>;
using TThreadHandle = TUniqueHandle<TProcessHandleTraits>;  // the same kind of handle
using TItemIdList = TUniqueHandle<TItemIdListTraits>;
using TMutexHandle = TUniqueHandle<TMutexHandleTraits>;
using TTokenHandle = TUniqueHandle<TTokenHandleTraits>;

}  // namespace velmor
