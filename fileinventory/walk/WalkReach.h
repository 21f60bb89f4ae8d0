#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>

#include "fileinventory/walk/FixedVolumes.h"

namespace zv::fileinventory {

// What a walk below one folder may read: the folder's tree, on the file systems the walk enters
// (the folder's own, and fixed volumes mounted inside it). A link the walk meets is followed to
// its target only within that reach, so that a link a user leaves in a scanned folder never has
// the daemon read what it points at elsewhere (/etc/shadow), nor wait on a file system the walk
// itself keeps out of (/proc, /sys, a hung network share).
//
// A link is resolved one component at a time, as realpath(3) would, except that no step goes
// into a mount other than a fixed volume or one the folder itself lies in: a mount point is
// recognised without looking inside it, so a hung share is never asked anything. Nothing is
// opened but to look (O_PATH); nothing is read.
class WalkReach {
 public:
  // `root`: the walk's folder, in canonical form.
  WalkReach(const FixedVolumes& volumes, const std::filesystem::path& root);

  struct Target {
    // Canonical, below the root.
    std::filesystem::path path;
    // The look at the target itself: a regular file, a folder or anything else.
    struct stat status {};
  };
  enum class Refusal {
    unresolved,   // dangling, a loop, too long, or this system cannot resolve it safely
    beyondReach,  // outside the root, or through a mount the walk does not enter
  };
  std::expected<Target, Refusal> follow(const std::filesystem::path& link) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  // Whether resolution may go into what is mounted at the path.
  bool mayEnter(const std::filesystem::path& mountPoint) const;
  bool isWithinRoot(const std::filesystem::path& path) const;

  const FixedVolumes& volumes_;
  std::filesystem::path root_;
};

}  // namespace zv::fileinventory
