#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Where the kernel and the distribution describe themselves. The sysctl source and the
// operating-system facts of the inventory read the same files, so the two always agree.
struct OperatingSystemFiles {
  // One file per kernel value ("ostype", "osrelease").
  std::filesystem::path kernelFolder = "/proc/sys/kernel";
  // The first that exists is read, as os-release's own rule says.
  std::vector<std::filesystem::path> osRelease{"/etc/os-release", "/usr/lib/os-release"};
};

// The assignments of an os-release text, values unquoted and unescaped; comments, blank and
// malformed lines are skipped.
std::map<std::string, std::string> parseOsRelease(std::string_view text);

}  // namespace platform
