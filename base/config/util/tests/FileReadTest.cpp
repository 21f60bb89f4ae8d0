/*
 * Checks that reading an exact number of bytes from a descriptor gives all of them or nothing.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/config/util/FileRead.h"
#include "testing/support/TempDir.h"

TEST(FileReadTest, ShortReadLeavesThePositionWhereItWas) {
  testing_support::TempDir dir;
  testing_support::writeFile(dir / "data", "0123456789abcdefghij");
  const int fd = ::open((dir / "data").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 10, SEEK_SET), 10);
  // Only 10 bytes remain after the seek, so 16 fail; the next read finds all 10 only if the
  // position was put back.
  EXPECT_FALSE(zv::readExactly(fd, 16));
  auto rest = zv::readExactly(fd, 10);
  ASSERT_TRUE(rest);
  EXPECT_EQ(std::string(rest->begin(), rest->end()), "abcdefghij");
  // Asking for zero bytes succeeds even at the end, with an empty result rather than none.
  auto none = zv::readExactly(fd, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(zv::readExactly(fd, 1));
  ::close(fd);
}

TEST(FileReadTest, UnreadableDescriptorGivesNothing) { EXPECT_FALSE(zv::readExactly(-1, 4)); }
