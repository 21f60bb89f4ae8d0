/*
 * Turns the kernel's mount list into volumes and reports how two such lists differ. libmount
 * parses the text, pseudo file systems are dropped, and each remaining entry becomes a volume with
 * either a network address for remounting or facts about its block device. Those facts come
 * through a lookup passed in by the caller; systemBlockDeviceFacts has the matching signature and
 * reads sysfs. The mount path is the identity of a volume throughout, both within one list and
 * between two.
 */
#include "platform/volumes/MountTable.h"

#include <libmount/libmount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

namespace platform {
namespace {

struct TableDeleter {
  void operator()(libmnt_table* table) const { mnt_unref_table(table); }
};
struct IterDeleter {
  void operator()(libmnt_iter* iter) const { mnt_free_iter(iter); }
};
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Memory file systems that libmount counts as pseudo but that hold real files.
const std::set<std::string, std::less<>> kMemoryFileSystems = {"tmpfs", "ramfs"};

std::string text(const char* value) { return value ? value : ""; }

// "host:/export/path" (NFS) or "//host/share/path" (CIFS/SMB).
void setRemount(Volume& volume, const std::string& source) {
  if (source.starts_with("//")) {
    const auto slash = source.find('/', 2);
    // "//host/share/path" has its next slash at 6, so the host is the 4 characters from 2 and the
    // path is "/share/path". A bare "//host" gets the path "/".
    volume.remountHost = source.substr(2, slash == std::string::npos ? slash : slash - 2);
    volume.remountPath = slash == std::string::npos ? "/" : source.substr(slash);
    return;
  }
  const auto colon = source.find(':');
  // Without a colon there is no host to name, and the remount fields stay as they were.
  if (colon == std::string::npos) return;
  volume.remountHost = source.substr(0, colon);
  volume.remountPath = source.substr(colon + 1);
  if (!volume.remountPath.starts_with('/')) volume.remountPath.insert(0, "/");
}

// A positive result tells libmount to skip the malformed line and go on, so one bad line does not
// cost the whole table.
int skipBadLine(libmnt_table*, const char*, int) { return 1; }

}  // namespace

std::vector<Volume> volumesFromMountInfo(std::string_view mountInfo,
                                         const BlockDeviceLookup& lookup) {
  std::vector<Volume> volumes;
  std::unique_ptr<libmnt_table, TableDeleter> table(mnt_new_table());
  if (!table) return volumes;
  mnt_table_set_parser_errcb(table.get(), skipBadLine);
  // A copy, because fmemopen takes a writable buffer; it is declared before the stream so that it
  // outlives it.
  std::string buffer(mountInfo);
  if (buffer.empty()) return volumes;
  std::unique_ptr<std::FILE, FileCloser> stream(fmemopen(buffer.data(), buffer.size(), "r"));
  if (!stream) return volumes;
  // The name only tells libmount the format (mountinfo, with its optional fields).
  mnt_table_parse_stream(table.get(), stream.get(), "/proc/self/mountinfo");

  std::unique_ptr<libmnt_iter, IterDeleter> iter(mnt_new_iter(MNT_ITER_FORWARD));
  std::map<std::string, std::size_t> index;
  libmnt_fs* fs = nullptr;
  while (iter && mnt_table_next_fs(table.get(), iter.get(), &fs) == 0) {
    Volume volume;
    volume.mountPath = text(mnt_fs_get_target(fs));
    volume.fileSystemType = text(mnt_fs_get_fstype(fs));
    if (volume.mountPath.empty()) continue;
    if (mnt_fs_is_pseudofs(fs) && !kMemoryFileSystems.contains(volume.fileSystemType)) continue;
    const auto source = text(mnt_fs_get_source(fs));
    const auto name = std::filesystem::path(volume.mountPath).filename().string();
    // "/media/disk" is named "disk"; the root has no last component and is named "/".
    volume.volumeName = name.empty() ? volume.mountPath : name;
    if (mnt_fs_is_netfs(fs)) {
      volume.local = false;
      volume.internal = false;
      setRemount(volume, source);
    } else if (source.starts_with("/dev/") && lookup) {
      if (const auto facts = lookup(source)) {
        volume.removable = facts->removable;
        volume.internal = !facts->usb;
      }
    }
    // A later mount on the same path hides the earlier one, so the last entry wins but keeps the
    // first one's place in the list.
    if (const auto found = index.find(volume.mountPath); found != index.end()) {
      volumes[found->second] = std::move(volume);
    } else {
      // The path is copied into the index before the volume is moved away.
      index.emplace(volume.mountPath, volumes.size());
      volumes.push_back(std::move(volume));
    }
  }
  return volumes;
}

std::optional<BlockDeviceFacts> systemBlockDeviceFacts(const std::string& devicePath) {
  struct stat status {};
  if (::stat(devicePath.c_str(), &status) != 0 || !S_ISBLK(status.st_mode)) return std::nullopt;
  std::error_code error;
  // Resolving the link by device number gives the real device path, which shows the bus the disk
  // hangs on.
  const auto device =
      std::filesystem::canonical("/sys/dev/block/" + std::to_string(major(status.st_rdev)) + ":" +
                                     std::to_string(minor(status.st_rdev)),
                                 error);
  if (error) return std::nullopt;
  // A partition's folder lies inside its disk's.
  auto disk = device;
  // For a partition such as .../sdb/sdb1 the "removable" file is in .../sdb, so the parent is
  // read.
  if (std::filesystem::exists(device / "partition", error)) disk = device.parent_path();
  BlockDeviceFacts facts;
  std::ifstream removable(disk / "removable");
  int flag = 0;
  // A missing or unreadable file counts as not removable.
  facts.removable = removable >> flag && flag == 1;
  facts.usb = disk.string().find("/usb") != std::string::npos;
  return facts;
}

// A volume whose path stays but whose other details change is reported as unmounted and then
// mounted again. All unmounts are reported before the first mount, and an observer may leave
// either callback empty.
void reportVolumeChanges(const std::vector<Volume>& before, const std::vector<Volume>& after,
                         const VolumeService::Observer& observer) {
  const auto find = [](const std::vector<Volume>& list, const std::string& path) {
    return std::find_if(list.begin(), list.end(),
                        [&](const Volume& volume) { return volume.mountPath == path; });
  };
  for (const auto& volume : before) {
    const auto now = find(after, volume.mountPath);
    if ((now == after.end() || !(*now == volume)) && observer.didUnmount)
      observer.didUnmount(volume.mountPath);
  }
  for (const auto& volume : after) {
    const auto was = find(before, volume.mountPath);
    if ((was == before.end() || !(*was == volume)) && observer.didMount) observer.didMount(volume);
  }
}

}  // namespace platform
