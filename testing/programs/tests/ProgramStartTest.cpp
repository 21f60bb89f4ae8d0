// A program that cannot start says why on standard error and ends with a failure status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>

#include "testing/support/ChildProcess.h"
#include "testing/support/PrivateMounts.h"
#include "testing/support/TempDir.h"

namespace {

// An event-source file that is present but cannot be used stops qeld before it marks anything
// (read as absent, it would watch every local file system), with the status for unusable settings
// that its unit does not restart on (a restart would only fail again, ten times a second). It
// runs where it could not mark the machine anyway.
TEST(ProgramStartTest, QeldStopsOnAnUnusableEventSourceFile) {
  auto mounts = testing_support::PrivateMounts::withStandInJournal();
  if (!mounts) GTEST_SKIP() << mounts.error();
  testing_support::TempDir root("zvroot");
  const auto settings = root / "etc/velmora/event-source.json";
  testing_support::writeFile(settings, R"({"source": "fanotify", "mounts": "/"})");
  ::chmod(settings.c_str(), 0644);
  auto command = mounts->commandPrefix();
  command.push_back(ZV_QELD);
  testing_support::ChildProcess qeld(command, {"ZV_ROOT=" + root.path().string()});
  const auto status = qeld.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == EX_CONFIG) << qeld.standardError();
  const auto why = qeld.standardError();
  EXPECT_NE(why.find(settings.string() + R"( cannot be used: "mounts" is a list of absolute )"
                                         R"(folders, not "/")"),
            std::string::npos)
      << why;
  EXPECT_NE(why.find("qeld: start failed\n"), std::string::npos) << why;
  EXPECT_FALSE(std::filesystem::exists(root / "var/run/velmora"));
}

}  // namespace
