#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// Whether only root can change the file at `file` or move another into its place: root owns it
// and every folder above it, and none of them is writable by group or others (a sticky folder
// such as /tmp is fine, since nobody else may rename root's entries in it). `file` is the
// file's own path, links resolved: a link at its last component is refused.
bool onlyRootCanChange(const std::filesystem::path& file);

// Whether any process holds the open file `fd` open for writing, or has it mapped shared and
// writable (a mapping keeps the open it was made from). Told by a read lease: the kernel
// refuses one (EAGAIN) while the file's write count is above zero, and the lease is let go at
// once. `fd` must be open read-only. Nothing when it cannot tell: a file system without
// leases, leases turned off, or a caller that may not take one (not root nor the owner).
// A writer whose open breaks the lease in that instant is let through at once; the signal the
// kernel sends for it is ignored for the whole process.
std::optional<bool> hasWriters(int fd);

}  // namespace platform
