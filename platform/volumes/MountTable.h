#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/volumes/VolumeService.h"

namespace platform {

// What the block layer says of the disk a device belongs to.
struct BlockDeviceFacts {
  bool removable = false;
  bool usb = false;
};
// Facts by device path ("/dev/sdb1"); nothing for a device the block layer does not know.
using BlockDeviceLookup = std::function<std::optional<BlockDeviceFacts>(const std::string&)>;

// The volumes of a mount table in mountinfo form, read with libmount, in table order; a mount
// path mounted twice keeps its last entry. Pseudo file systems (proc, sysfs, cgroups and the
// like) are left out; memory file systems stay (they are volumes a program may run from).
// NFS and CIFS/SMB volumes are network volumes with their host and share path. Lines that do
// not parse are skipped.
std::vector<Volume> volumesFromMountInfo(std::string_view mountInfo,
                                         const BlockDeviceLookup& lookup);

// /sys/block: the disk's "removable" flag, and whether its device path runs through USB.
std::optional<BlockDeviceFacts> systemBlockDeviceFacts(const std::string& devicePath);

// Tells the observer what changed between two listings: unmounts first, then mounts (a
// volume whose kind changed is unmounted and mounted again).
void reportVolumeChanges(const std::vector<Volume>& before, const std::vector<Volume>& after,
                         const VolumeService::Observer& observer);

}  // namespace platform
