#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>

#include "platform/endpointsecurity/linux/FanotifyClient.h"
#include "testing/support/ScratchTmpfs.h"
#include "testing/support/TempDir.h"

namespace platform::es {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `program` from a child of this process, or from a grandchild (whose parent is that
// child, not this process); the exit status of the one that ran it.
int runFrom(const fs::path& program, bool grandchild) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (grandchild) {
      const pid_t inner = ::fork();
      if (inner < 0) ::_exit(125);
      if (inner > 0) {
        int status = 0;
        ::waitpid(inner, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
      }
    }
    ::execl(program.c_str(), program.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// While the agent's processes are muted, a child it forked that has not exec'd yet is let
// through at once, unseen; a process whose parent is such a child is not the agent's, and its
// launch is delivered.
TEST(FanotifyMutingTest, OnlyTheAgentsOwnForkedChildrenAreLetThroughUnseen) {
  auto scratch = testing_support::ScratchTmpfs::mount();
  if (!scratch) GTEST_SKIP() << "fanotify muting test skipped: " << scratch.error();
  const fs::path program = fs::path((*scratch)->path()) / "quick";
  testing_support::writeFile(program, testing_support::readFile("/bin/true"));
  fs::permissions(program, fs::perms::owner_all);

  std::mutex mutex;
  std::set<pid_t> delivered;
  auto client = FanotifyClient::create(
      [&](Client& self, const MessageRef& message) {
        if (message->eventType() != EventType::AuthExec) return;
        {
          std::lock_guard lock(mutex);
          delivered.insert(message->process().pid);
        }
        self.respondAuthResult(message, AuthResult::Allow, false);
      },
      ClientOptions{10s, 1024}, FanotifyOptions{{(*scratch)->path()}});
  if (!client) GTEST_SKIP() << "fanotify muting test skipped: no fanotify client here";
  const EventType events[] = {EventType::AuthExec};
  ASSERT_TRUE((*client)->subscribe(events));
  (*client)->muteAgentProcesses({});

  EXPECT_EQ(runFrom(program, /*grandchild=*/false), 0);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(delivered.empty()) << "the agent's own child was delivered";
  }
  EXPECT_EQ(runFrom(program, /*grandchild=*/true), 0);
  std::lock_guard lock(mutex);
  EXPECT_FALSE(delivered.empty()) << "a launch by the child of the agent's child went unseen";
}

}  // namespace
}  // namespace platform::es
