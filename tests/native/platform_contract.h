// The platform contract: the Windows behaviours the program relies on, as one
// table that runs over every platform, the fake in every build and the real
// system in the Windows build (under Wine, or on Windows). Each row states
// what Windows does; where Wine does otherwise, the row names Wine's result
// and the instance under Wine expects that one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace velmor::contract {

// What a row needs of the platform under test beyond the interface itself.
// Making one installs its platform as the process-wide one.
class TContractWorld {
 public:
  virtual ~TContractWorld() = default;
  virtual TPlatform& Os() = 0;
  virtual bool IsWine() const = 0;
  virtual bool IsWindows() const = 0;  // the real system, not under Wine
  virtual bool IsRoot() const = 0;     // the system's user is root (Unix)
  // A new empty directory, ending in "\".
  virtual std::u16string Root() = 0;
  // A new empty directory on another drive; empty when there is none.
  virtual std::u16string OtherDriveRoot() = 0;
  // Puts a program at path and starts it; returns its process id.
  virtual uint32_t StartProgram(const std::u16string& path) = 0;
  // Starts a program that holds file open for reading and shares nothing;
  // returns its process id once it holds it, 0 when it does not.
  virtual uint32_t StartHolder(const std::u16string& file) = 0;
  // Makes an event of that name, held until the world ends.
  virtual void HoldEvent(const std::u16string& name) = 0;
};

using TWorldFactory = std::unique_ptr<TContractWorld> (*)();

#ifdef _WIN32
std::unique_ptr<TContractWorld> MakeWin32World();
#endif

}  // namespace velmor::contract
