/*
 * Checks the count of descriptors a process can still open, first against files it opens and
 * closes, then against a lowered soft limit.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "platform/process/OpenDescriptors.h"

namespace platform {
namespace {

// Each descriptor opened is one fewer left, and the count follows a lowered limit.
TEST(OpenDescriptorsTest, CountsWhatIsLeftBeforeTheLimit) {
  OpenDescriptors descriptors(std::chrono::milliseconds(0));
  const auto before = descriptors.left();
  ASSERT_TRUE(before);
  std::vector<int> opened;
  for (int index = 0; index < 20; ++index) opened.push_back(::open("/dev/null", O_RDONLY));
  EXPECT_EQ(descriptors.left(), *before - 20);

  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit lowered = limit;
  // With a limit of 1024 and 1000 left before, 980 remain after the 20 opens; 1024 - 980 = 44 are
  // taken, so the limit becomes 51.
  lowered.rlim_cur = limit.rlim_cur - (*before - 20) + 7;  // 7 left
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(descriptors.left(), 7u);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  for (const int fd : opened) ::close(fd);
  EXPECT_EQ(descriptors.left(), before);
}

}  // namespace
}  // namespace platform
