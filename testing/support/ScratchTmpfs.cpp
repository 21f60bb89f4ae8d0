/*
 * Mounts a tmpfs either on a new folder under /tmp or on one the caller names, and returns an
 * object that owns the mount. Both ways share one destructor, so a folder given to mountAt is also
 * removed at the end if it is empty once unmounted.
 */
#include "testing/support/ScratchTmpfs.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace testing_support {

std::expected<std::unique_ptr<ScratchTmpfs>, std::string> ScratchTmpfs::mount() {
  if (::geteuid() != 0) return std::unexpected("mounting a tmpfs needs root");
  // mkdtemp replaces the X's in place, so this array then holds the real name.
  char folder[] = "/tmp/qelXXXXXX";
  if (!::mkdtemp(folder)) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  if (::mount("tmpfs", folder, "tmpfs", MS_NODEV, "size=256m,mode=0755") != 0) {
    // The text is made before rmdir, which may overwrite errno.
    const std::string reason = std::string("mounting a tmpfs: ") + std::strerror(errno);
    ::rmdir(folder);
    return std::unexpected(reason);
  }
  return std::unique_ptr<ScratchTmpfs>(new ScratchTmpfs(folder));
}

std::expected<std::unique_ptr<ScratchTmpfs>, std::string> ScratchTmpfs::mountAt(
    const std::filesystem::path& folder, std::string_view size) {
  if (::geteuid() != 0) return std::unexpected("mounting a tmpfs needs root");
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected("making " + folder.string() + ": " + error.message());
  // A size of "16k" gives "size=16k,mode=0755".
  const auto options = "size=" + std::string(size) + ",mode=0755";
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NODEV, options.c_str()) != 0)
    return std::unexpected(std::string("mounting a tmpfs: ") + std::strerror(errno));
  return std::unique_ptr<ScratchTmpfs>(new ScratchTmpfs(folder));
}

// rmdir removes only an empty folder that is not a mount point, so the unmount has to come first.
ScratchTmpfs::~ScratchTmpfs() {
  ::umount2(path_.c_str(), MNT_DETACH);
  ::rmdir(path_.c_str());
}

}  // namespace testing_support
