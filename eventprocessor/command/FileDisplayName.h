#pragma once

#include <string>
#include <string_view>

namespace zv::eventprocessor {

// The name under which a file appears in an event: the display name (else the bundle name) of
// the innermost application bundle (a folder ending exactly in ".app") that holds the path,
// otherwise the path's last component; empty for a path ending in "/" or "\".
std::string fileDisplayName(std::string_view path);

}  // namespace zv::eventprocessor
