#include "testing/support/ScratchTmpfs.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testing_support {

std::expected<std::unique_ptr<ScratchTmpfs>, std::string> ScratchTmpfs::mount() {
  if (::geteuid() != 0) return std::unexpected("mounting a tmpfs needs root");
  char folder[] = "/tmp/qelXXXXXX";
  if (!::mkdtemp(folder)) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  if (::mount("tmpfs", folder, "tmpfs", MS_NODEV, "size=256m,mode=0755") != 0) {
    const std::string reason = std::string("mounting a tmpfs: ") + std::strerror(errno);
    ::rmdir(folder);
    return std::unexpected(reason);
  }
  return std::unique_ptr<ScratchTmpfs>(new ScratchTmpfs(folder));
}

ScratchTmpfs::~ScratchTmpfs() {
  ::umount2(path_.c_str(), MNT_DETACH);
  ::rmdir(path_.c_str());
}

}  // namespace testing_support
