#pragma once

#include <span>

namespace platform {

// For the child between fork and exec: closes every descriptor from 3 up but those kept (at
// most 32 of them), so that the program holds nothing of the parent's. Marking them
// close-on-exec would not do: they would still be held while the exec opens the program, and
// a descriptor of a permission group (the enforcement service's own) held there keeps the
// group alive after the service stops, so that the exec, and every launch after it, waits for
// an answer that never comes. Async-signal-safe.
void closeInheritedDescriptors(std::span<const int> kept);

// For a process that runs another program in its own place: marks every descriptor from 3 up
// close-on-exec but those kept, so that a descriptor another thread opened without the flag (a
// library's copy, a file half written) never reaches the program, while the threads that still
// run until the exec keep theirs.
void closeInheritedDescriptorsOnExec(std::span<const int> kept);

namespace detail {
// closeInheritedDescriptors on a kernel without close_range (before 5.9): the descriptors
// /proc/self/fd lists, else each possible one up to the process's limit.
void closeInheritedDescriptorsOneByOne(std::span<const int> kept);
}  // namespace detail

}  // namespace platform
