#pragma once

namespace platform {

// Where a named service lives. A root daemon's service sits in the root-owned socket folder
// and takes connections from every user (its caller check does the gating); a per-user
// program's service sits in a 0700 folder of that user and takes only that user's processes.
enum class XpcServiceScope { system, user };

}  // namespace platform
