#include "enforcement/policy/filters/PathExistenceMemo.h"

#include <sys/stat.h>

#include <cerrno>

namespace qel {

// Nothing only when nothing is there (ENOENT): a path that cannot be searched, or is no
// folder, says nothing about the paths under it.
PathExistenceMemo::Found PathExistenceMemo::lookUp(const std::string& path) {
  ++lookups_;
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) return Found::Something;
  return errno == ENOENT ? Found::Nothing : Found::Unknown;
}

bool PathExistenceMemo::exists(const std::string& path) {
  if (const auto known = answers_.find(path); known != answers_.end())
    return known->second == Found::Something;
  // Not remembered itself: the folder answers again, and a set full of paths under one
  // missing folder would otherwise fill the memo.
  if (underMissingFolder(path)) return false;
  const auto found = lookUp(path);
  answers_.emplace(path, found);
  if (found == Found::Nothing) lookUpFoldersAbove(path);
  return found == Found::Something;
}

bool PathExistenceMemo::underMissingFolder(std::string_view path) const {
  for (auto slash = path.find('/', 1); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    const auto known = answers_.find(path.substr(0, slash));
    if (known != answers_.end() && known->second == Found::Nothing) return true;
  }
  return false;
}

// From the path's folder upwards while folders are missing, so that the topmost missing one
// answers for every other path under it (each folder is looked up once per memo).
void PathExistenceMemo::lookUpFoldersAbove(std::string_view path) {
  for (auto slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    std::string folder(path.substr(0, slash));
    if (answers_.contains(folder)) return;
    const auto found = lookUp(folder);
    answers_.emplace(std::move(folder), found);
    if (found != Found::Nothing) return;
  }
}

}  // namespace qel
