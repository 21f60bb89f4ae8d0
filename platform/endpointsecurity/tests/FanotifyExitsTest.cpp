#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/endpointsecurity/linux/FanotifyClient.h"
#include "testing/support/ScratchTmpfs.h"
#include "testing/support/TempDir.h"

namespace platform::es {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writeProgram(const fs::path& file, const std::string& bytes) {
  testing_support::writeFile(file, bytes);
  fs::permissions(file, fs::perms::owner_all);
}

// Each exit names the executable its process ran last, however short its life and wherever
// its program lies: on the watched mount (named by the launch), elsewhere (read at its exec),
// or the image it kept when its launch was denied or failed.
TEST(FanotifyExitsTest, AnExitNamesTheExecutableItsProcessRanLast) {
  auto scratch = testing_support::ScratchTmpfs::mount();
  if (!scratch) GTEST_SKIP() << "fanotify exit test skipped: " << scratch.error();
  const fs::path dir = (*scratch)->path();
  const auto program = testing_support::readFile("/bin/true");
  writeProgram(dir / "quick", program);
  writeProgram(dir / "denied", program);
  writeProgram(dir / "static", testing_support::readFile(ZV_STATIC_PROGRAM));
  // Allowed, but its loader is missing: the exec fails after the answer.
  auto noLoader = program;
  const auto at = noLoader.find("/lib64/ld-linux");
  if (at == std::string::npos) GTEST_SKIP() << "fanotify exit test skipped: unknown loader name";
  noLoader[at + 1] = 'X';
  writeProgram(dir / "noloader", noLoader);

  std::mutex mutex;
  std::condition_variable arrived;
  std::map<pid_t, std::string> exits;
  auto client = FanotifyClient::create(
      [&](Client& self, const MessageRef& message) {
        if (message->eventType() == EventType::AuthExec) {
          const auto* exec = message->get<ExecEvent>();
          const bool denied = exec && exec->target.executable.path == (dir / "denied").string();
          self.respondAuthResult(message, denied ? AuthResult::Deny : AuthResult::Allow, false);
          return;
        }
        if (message->eventType() != EventType::NotifyExit) return;
        std::lock_guard lock(mutex);
        exits[message->process().pid] = message->process().executable.path;
        arrived.notify_all();
      },
      // A long gathering pause: the quick program's exec is read well after it ended.
      ClientOptions{10s, 1024}, FanotifyOptions{{dir.string()}, 0ms, nullptr, 200ms});
  if (!client) GTEST_SKIP() << "fanotify exit test skipped: no fanotify client here";
  const EventType events[] = {EventType::AuthExec, EventType::NotifyExit};
  ASSERT_TRUE((*client)->subscribe(events));

  const auto self = fs::canonical("/proc/self/exe").string();
  struct Case {
    std::vector<std::string> command;
    std::string executable;
  };
  const std::vector<Case> cases = {
      // Twice: the second one's exec and exit are read together, in the pause the first
      // one's exit began.
      {{(dir / "quick").string()}, (dir / "quick").string()},
      {{(dir / "quick").string()}, (dir / "quick").string()},
      // Without a loader: it too ended long before its exec is read.
      {{(dir / "static").string()}, (dir / "static").string()},
      // Off the mounts it is read at its exec: a process that outlives the pause, with room
      // for a reader that a loaded machine runs late.
      {{"/bin/sleep", "1.5"}, fs::canonical("/bin/sleep").string()},
      {{(dir / "denied").string()}, self},
      {{(dir / "noloader").string()}, self},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.command.front());
    std::vector<const char*> argv;
    for (const auto& word : test.command) argv.push_back(word.c_str());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      ::execv(argv.front(), const_cast<char* const*>(argv.data()));
      ::_exit(126);
    }
    ::waitpid(child, nullptr, 0);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, 5s, [&] { return exits.contains(child); }));
    EXPECT_EQ(exits[child], test.executable);
  }
}

}  // namespace
}  // namespace platform::es
