// The real Windows operations behind the platform interface.
#pragma once

#include "platform/platform.h"

namespace velmor {

TPlatform& Win32Platform();

}  // namespace velmor
