#include <gtest/gtest.h>

#include "platform/root/SystemRoot.h"

using platform::SystemRoot;

TEST(SystemRootTest, ResolvesLogicalPathsUnderTheRootAndBack) {
  SystemRoot::setRootForTesting("/tmp/zvroot-test");
  EXPECT_TRUE(SystemRoot::isRelocated());
  EXPECT_EQ(SystemRoot::resolve("/Library/Application Support/Velmora/Agent"),
            "/tmp/zvroot-test/Library/Application Support/Velmora/Agent");
  EXPECT_EQ(SystemRoot::resolve("var/run/velmora"), "/tmp/zvroot-test/var/run/velmora");
  EXPECT_EQ(SystemRoot::logical("/tmp/zvroot-test/var/log/velmora/a.log"),
            "/var/log/velmora/a.log");
  EXPECT_EQ(SystemRoot::logical("/tmp/zvroot-test"), "/");
  // A path outside the root is left as it is rather than mapped to a wrong logical path.
  EXPECT_EQ(SystemRoot::logical("/tmp/zvroot-testing/x"), "/tmp/zvroot-testing/x");
}

TEST(SystemRootTest, PlainRootLeavesPathsAlone) {
  SystemRoot::setRootForTesting("/");
  EXPECT_FALSE(SystemRoot::isRelocated());
  EXPECT_EQ(SystemRoot::resolve("/etc/velmora"), "/etc/velmora");
  EXPECT_EQ(SystemRoot::logical("/etc/velmora"), "/etc/velmora");
}
