#pragma once

#include <filesystem>
#include <set>
#include <vector>

#include "platform/volumes/VolumeService.h"

namespace zv::fileinventory {

// The volumes a file scan walks and may cross into: local volumes on disks that are not
// removable. Network volumes, removable disks and memory file systems are never fixed, and
// pseudo file systems (/proc, /sys, /dev) are not volumes at all.
class FixedVolumes {
 public:
  // A snapshot of the volume service's list.
  explicit FixedVolumes(platform::VolumeService& volumes);
  explicit FixedVolumes(const std::vector<platform::Volume>& volumes);

  static bool isFixed(const platform::Volume& volume);

  // The fixed volumes' mount paths, in the order listed.
  const std::vector<std::filesystem::path>& mountPaths() const { return mountPaths_; }
  bool isFixedMountPoint(const std::filesystem::path& path) const { return fixed_.contains(path); }

 private:
  std::vector<std::filesystem::path> mountPaths_;
  std::set<std::filesystem::path> fixed_;
};

}  // namespace zv::fileinventory
