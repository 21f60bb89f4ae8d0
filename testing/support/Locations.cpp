/*
 * Joins the folders fixed at build time with relative names and keeps the results, so that the C
 * strings handed out outlive the call.
 */
#include "testing/support/Locations.h"

#include <deque>
#include <mutex>
#include <string>

namespace testing_support {
namespace {

// Each path is kept for the process's life: callers hold the pointer, often in a static.
const char* kept(const std::filesystem::path& path) {
  static std::mutex mutex;
  // A deque leaves its elements in place when it grows at the end; a vector would move the
  // strings, and pointers to short ones would dangle.
  static std::deque<std::string> paths;
  std::lock_guard lock(mutex);
  for (const auto& known : paths)
    if (known == path.native()) return known.c_str();
  return paths.emplace_back(path.native()).c_str();
}

// Joining an empty name would add a trailing separator, so an empty name and "." both give the
// folder itself.
std::filesystem::path below(const std::filesystem::path& folder, std::string_view relative) {
  return relative.empty() || relative == "." ? folder : folder / relative;
}

}  // namespace

std::filesystem::path sourceDirectory() { return ZV_SOURCE_DIRECTORY; }
std::filesystem::path buildDirectory() { return ZV_BUILD_DIRECTORY; }

const char* builtFile(std::string_view relativeToBuild) {
  return kept(below(buildDirectory(), relativeToBuild));
}

const char* sourceFile(std::string_view relativeToSource) {
  return kept(below(sourceDirectory(), relativeToSource));
}

}  // namespace testing_support
