#pragma once

#include <string_view>
#include <unordered_set>

#include "fileinventory/events/PathKeys.h"

namespace zv::fileinventory {

// The files a scan has met, by canonical path. A scan of a whole disk meets every file once, so
// each is kept as its path's key (PathKeys) rather than as its path.
class SeenFiles {
 public:
  // Whether the path was met before; it is met from now on.
  bool meet(std::string_view path) { return !seen_.insert(keys_.keyOf(path)).second; }

 private:
  PathKeys keys_;
  std::unordered_set<PathKeys::Key, PathKeys::KeyHash> seen_;
};

}  // namespace zv::fileinventory
