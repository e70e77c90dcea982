// The real progress window: a thread of its own that waits out the delay,
// then shows a small top-level window that never takes the focus, with the
// common controls' progress bar in the system's message font, and takes up
// what the run tells it at most every 50 ms.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace velmor {

// The resource of the manifest that asks for version 6 of the common
// controls, activated on the window's thread only: the message boxes of the
// run's own thread stay as they always were.
constexpr int ControlsManifestResource = 100;

// Null when the thread cannot be started.
std::unique_ptr<TProgressWindow> MakeProgressWindow(const std::u16string& title,
                                                    uint32_t showAfterMilliseconds);

}  // namespace velmor
