#pragma once

#include <span>

namespace platform {

// For the child between fork and exec: marks every descriptor from 3 up close-on-exec but those
// kept, so that a descriptor another thread of the parent opened without the flag (a library's
// copy, a file half written) never reaches the program. Async-signal-safe.
void closeInheritedDescriptorsOnExec(std::span<const int> kept);

}  // namespace platform
