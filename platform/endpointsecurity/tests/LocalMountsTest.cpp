/*
 * Feeds sample mount table text to the parser, then checks which entries count as local and how
 * one is decoded.
 */
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include "platform/endpointsecurity/linux/LocalMounts.h"

namespace platform::es {
namespace {

TEST(LocalMountsTest, OnlyLocalFileSystemsAreWatched) {
  // Zero, one or two optional fields precede the lone dash, so the type has no fixed column.
  const auto mounts = parseMountInfo(
      "21 1 252:1 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "22 21 0:5 / /proc rw - proc proc rw\n"
      "23 21 0:40 / /run/user/1000 rw shared:5 master:2 - tmpfs tmpfs rw\n"
      "24 21 0:41 / /mnt/nfs rw - nfs4 server:/export rw\n"
      "25 21 0:42 / /mnt/remote rw - fuse.sshfs me@host: rw\n"
      "26 21 252:2 /data /mnt/with\\040space rw - xfs /dev/vdb rw\n"
      "27 21 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
      "cut-off-line\n"
      "28 21 0:43 / /no-separator rw tmpfs\n");
  std::vector<std::string> local;
  for (const auto& mount : mounts)
    if (isLocalFileSystem(mount.type)) local.push_back(mount.point);
  EXPECT_EQ(local, (std::vector<std::string>{"/", "/run/user/1000", "/mnt/with space"}));
  // Of nine lines, the last two lack the dash and yield no entry.
  ASSERT_EQ(mounts.size(), 7u);
  // Octal 040 is 32, a space, so the mount point comes back unescaped.
  EXPECT_EQ(mounts[5], (MountEntry{26, makedev(252, 2), "/data", "/mnt/with space", "xfs"}));
  EXPECT_FALSE(localMounts().empty());
}

}  // namespace
}  // namespace platform::es
