// A program run in a temporary root logs to that root's files even where a journal runs: the
// journal is the machine's, used only on a real installation.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "testing/support/ChildProcess.h"
#include "testing/support/PrivateMounts.h"
#include "testing/support/TempDir.h"

namespace {

TEST(ProgramLogTest, UnderATemporaryRootLinesGoToTheRootsLogWhileAJournalRuns) {
  auto mounts = testing_support::PrivateMounts::withStandInJournal();
  if (!mounts) GTEST_SKIP() << mounts.error();
  testing_support::TempDir root("zvroot");
  auto command = mounts->commandPrefix();
  command.push_back(ZV_ZVEVENTUPLOADERD);
  testing_support::ChildProcess uploader(command, {"ZV_ROOT=" + root.path().string()});
  const auto status = uploader.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status)) << uploader.standardError();

  const auto log = testing_support::readFile(root / "var/log/velmora/zveventuploaderd.log");
  EXPECT_NE(log.find("[com.velmora."), std::string::npos) << log;
  EXPECT_EQ(mounts->journalEntries(), std::vector<std::string>{});
}

}  // namespace
