#include "fileinventory/walk/FixedVolumes.h"

#include <string_view>

namespace zv::fileinventory {

FixedVolumes::FixedVolumes(platform::VolumeService& volumes)
    : FixedVolumes(volumes.mountedVolumes()) {}

FixedVolumes::FixedVolumes(const std::vector<platform::Volume>& volumes) {
  for (const auto& volume : volumes) {
    if (!isFixed(volume)) continue;
    mountPaths_.emplace_back(volume.mountPath);
    fixed_.insert(volume.mountPath);
  }
}

bool FixedVolumes::isFixed(const platform::Volume& volume) {
  // What a memory file system holds is gone at the next start.
  const std::string_view type = volume.fileSystemType;
  return volume.local && !volume.removable && type != "tmpfs" && type != "ramfs";
}

}  // namespace zv::fileinventory
