/*
 * Passes raw change flags for one configuration file to the handler and checks what follows: a
 * change of content runs the reload, flush and policy callbacks, while a change of attributes
 * alone only repairs the file's mode. The fixture gives each test a folder of its own with a file
 * holding "{}", a log capture and three counters that the callbacks raise. A test calls the
 * handler and then compares counters, mode and log.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "enforcement/policy/log/LogMessage.h"
#include "extension/app/QELConfigurationHandler.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

namespace {

class QELConfigurationHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qel::configureLogMessageForTesting({"qeld", "--debug"});
    std::ofstream(file) << "{}";
  }
  // The callbacks capture this, so a handler must not outlive the fixture.
  qel::QELConfigurationHandler handler() {
    return qel::QELConfigurationHandler(
        file, {[this] { return ++reloads, true; }, [this] { return ++flushes, true; },
               [this] { ++policies; }});
  }
  mode_t mode(const std::filesystem::path& path) {
    // lstat does not follow a link, so the mode is that of the name itself.
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
  }

  testing_support::TempDir dir;
  std::filesystem::path file = dir / "agentconfiguration.json";
  testing_support::LogCapture log;
  int reloads = 0;
  int flushes = 0;
  int policies = 0;
};

TEST_F(QELConfigurationHandlerTest, ContentChangesReloadAndAttributeChangesOnlyRepair) {
  const auto handle = handler();
  for (std::uint32_t flags : {0u, 0x2u, 0x20u | 0x1u}) handle(flags);
  EXPECT_EQ(reloads, 3);
  EXPECT_EQ(flushes, 3);
  EXPECT_EQ(policies, 3);
  EXPECT_EQ(log->count("Config file changed, reloading."), 3u);

  if (::geteuid() != 0) GTEST_SKIP() << "giving the file back to root needs root";
  ::chmod(file.c_str(), 0600);
  // With 0x8 set the repair path is taken even though 0x2 alone reloaded above: the mode goes from
  // 0600 to 0644 and reloads stays at 3.
  handle(0x8 | 0x2);
  EXPECT_EQ(mode(file), 0644u);
  EXPECT_EQ(reloads, 3);
  EXPECT_EQ(log->count("Config file permissions changed, fixing."), 1u);
  handle(0x8);  // already right: nothing to do
  EXPECT_EQ(log->count("Config file permissions changed, fixing."), 1u);
}

TEST_F(QELConfigurationHandlerTest, ALinkOrAFifoAtTheNameIsLeftAlone) {
  const auto target = dir / "target";
  std::ofstream(target) << "x";
  ::chmod(target.c_str(), 0600);
  std::filesystem::remove(file);
  std::filesystem::create_symlink(target, file);
  handler()(0x8);
  EXPECT_EQ(mode(target), 0600u);
  EXPECT_TRUE(log->contains("is a link; its owner and mode are left alone."));

  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  handler()(0x8);
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_TRUE(log->contains("is not a regular file; its owner and mode are left alone."));
  EXPECT_EQ(reloads, 0);
}

}  // namespace
