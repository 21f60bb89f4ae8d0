#include <gtest/gtest.h>

#include "platform/endpointsecurity/linux/LocalMounts.h"

namespace platform::es {
namespace {

TEST(LocalMountsTest, OnlyLocalFileSystemsAreWatched) {
  const auto mounts = parseLocalMounts(
      "/dev/vda / ext4 rw,relatime 0 0\n"
      "proc /proc proc rw 0 0\n"
      "tmpfs /run/user/1000 tmpfs rw 0 0\n"
      "server:/export /mnt/nfs nfs4 rw 0 0\n"
      "sshfs#me@host: /mnt/remote fuse.sshfs rw 0 0\n"
      "/dev/vdb /mnt/with\\040space xfs rw 0 0\n"
      "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"
      "cut-off-line\n");
  EXPECT_EQ(mounts, (std::vector<std::string>{"/", "/run/user/1000", "/mnt/with space"}));
  EXPECT_FALSE(localMounts().empty());
}

}  // namespace
}  // namespace platform::es
