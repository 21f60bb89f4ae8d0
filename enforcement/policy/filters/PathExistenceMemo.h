#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace qel {

// Whether something is at a path (links followed), each answer remembered. A folder found
// missing is remembered too: resolving any path under it stops at that folder, so every such
// path is known missing without asking the file system again. Lives for one evaluation only:
// what it remembers is what the file system said while it lived.
class PathExistenceMemo {
 public:
  bool exists(const std::string& path);

  // How often the file system was asked.
  std::size_t lookups() const { return lookups_; }

 private:
  enum class Found : std::uint8_t { Something, Nothing, Unknown };

  Found lookUp(const std::string& path);
  bool underMissingFolder(std::string_view path) const;
  void lookUpFoldersAbove(std::string_view path);

  std::map<std::string, Found, std::less<>> answers_;
  std::size_t lookups_ = 0;
};

}  // namespace qel
