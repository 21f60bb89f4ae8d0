#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::es {

// The mount points of local file systems, from the text of /proc/self/mounts: every mount
// whose type is neither a kernel pseudo file system nor a network one. Escapes ("\040") in
// mount points are decoded.
std::vector<std::string> parseLocalMounts(std::string_view mountsText);
std::vector<std::string> localMounts();

}  // namespace platform::es
