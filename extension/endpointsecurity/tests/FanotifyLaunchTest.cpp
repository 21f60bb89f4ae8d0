#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "enforcement/execution/QELEventController.h"
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/policy/config/tests/PolicySetFixture.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "extension/app/testing/InProcessApplication.h"
#include "extension/endpointsecurity/QELEndpointSecurityManager.h"
#include "extension/endpointsecurity/tests/LaunchPrograms.h"
#include "platform/endpointsecurity/linux/ElfInterpreter.h"
#include "platform/endpointsecurity/linux/FanotifyClient.h"
#include "platform/io/UniqueFd.h"
#include "testing/support/ScratchTmpfs.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using launch_programs::contentsOf;
using launch_programs::runFromShell;
using launch_programs::writeProgram;

// Runs a program from a child forked by this test, which is the agent's own process here.
int runDirectly(const std::string& program) {
  const pid_t child = ::fork();
  if (child == 0) {
    const char* argv[] = {program.c_str(), nullptr};
    ::execv(program.c_str(), const_cast<char* const*>(argv));
    ::_exit(126);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The whole launch path on real launches: fanotify on a tmpfs mounted for the test, qeld's
// application with its one dispatcher, the controller over a loaded policy that denies one file
// by name, the real action appliers.
class FanotifyLaunchTest : public PolicySetFixture {
 protected:
  void TearDown() override {
    ServiceContainer::registerService<QELExecutionController>(nullptr);
    ServiceContainer::registerService<IExecutionControllerService>(nullptr);
    ServiceContainer::registerService<IEventControllerService>(nullptr);
  }
};

TEST_F(FanotifyLaunchTest, APolicyDenialStopsOneCopyAndTheOtherRuns) {
  auto scratch = testing_support::ScratchTmpfs::mount();
  if (!scratch) GTEST_SKIP() << "fanotify test skipped: " << scratch.error();
  const fs::path dir = (*scratch)->path();

  // Two copies of /bin/true, the loader, and a copy whose loader lies on the watched mount,
  // so that its second exec event is seen.
  const auto program = contentsOf("/bin/true");
  writeProgram(dir / "denied", program);
  writeProgram(dir / "allowed", program);
  platform::UniqueFd self(::open("/bin/true", O_RDONLY | O_CLOEXEC));
  const auto loader = platform::es::programInterpreterOfFile(self.get());
  ASSERT_TRUE(loader);
  writeProgram(dir / "ld.so", contentsOf(*loader));
  const std::string localLoader = (dir / "ld.so").string();
  ASSERT_LE(localLoader.size(), loader->size());
  auto patched = program;
  const auto at = patched.find(*loader + '\0');
  ASSERT_NE(at, std::string::npos);
  patched.replace(at, loader->size(),
                  localLoader + std::string(loader->size() - localLoader.size(), '\0'));
  writeProgram(dir / "local", patched);
  writeProgram(dir / "renamed", program);

  using contract_tests::idList;
  database().add({
      item("DenyExecuteContract", "DENY"),
      item("FileSpecificationFilterContract", "F_DENIED", "<FileSpec>denied</FileSpec>"),
      // The test runs as root: only a policy for all processes sees its launches.
      policy("P1", "deny by name", 1,
             idList("PositiveFileFilterIds", {"F_DENIED"}) +
                 idList("ApplicationActionIds", {"DENY"}) +
                 "<AppliesToAllProcesses>true</AppliesToAllProcesses>"),
  });
  ASSERT_TRUE(reload({"P1"}));
  const auto events = QELEventController::create(root / "/events/QEEvents11.db");
  ASSERT_NE(events, nullptr);

  // The service manager's watchdog is fed from the reader's own loop.
  auto heartbeats = std::make_shared<std::atomic<int>>(0);
  const auto application = qel_testing::InProcessApplication::start(
      [&](platform::es::Client::Handler handler)
          -> std::expected<std::unique_ptr<platform::es::Client>, platform::es::NewClientResult> {
        auto client = platform::es::FanotifyClient::create(
            std::move(handler), platform::es::ClientOptions{10s, 1024},
            platform::es::FanotifyOptions{{dir.string()},
                                          20ms,
                                          [heartbeats] { ++*heartbeats; },
                                          10ms,
                                          std::vector<std::string>{localLoader}});
        if (!client) return std::unexpected(client.error());
        return std::move(*client);
      },
      QELExecutionController::Options{&current, events.get()},
      {.retryPause = 0s, .notPermittedPause = 0s, .exitProcess = [](int) {}});
  if (!application) GTEST_SKIP() << "fanotify test skipped: no fanotify client here";
  const auto& manager = (*application)->eventProvider();

  // Versions this old are remembered with the loader they name.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runFromShell({(dir / "denied").string()}), 126);
  EXPECT_EQ(runFromShell({(dir / "allowed").string()}), 0);
  EXPECT_EQ(runFromShell({(dir / "renamed").string()}), 0);
  // The loader's own event follows the allowed launch and is let through without evaluation
  // (the copy on the watched mount stands for a system loader here).
  EXPECT_EQ(runFromShell({(dir / "local").string()}), 0);
  // The loader started directly cannot show what it would run: without a policy allowing the
  // loader itself, it is denied.
  EXPECT_EQ(runFromShell({localLoader, (dir / "allowed").string()}), 126);
  // The agent's own child that has not exec'd yet is never held.
  EXPECT_EQ(runDirectly((dir / "denied").string()), 0);

  // Each evaluated launch recorded its executable: the loader's second event was not evaluated,
  // the agent's own child not at all.
  EXPECT_EQ(events->knownFilesCount(), 5);
  EXPECT_EQ(log->count("Deny process rights for process"), 1u);
  EXPECT_EQ(manager->heldMessages(), 0u);

  // A program's loader is what the file names at each launch. Two programs launched above, one
  // rewritten in place and one replaced by a rename, now name the loader on the watched mount:
  // its event is let through as their launch's own loader, never taken for a loader started on
  // its own (denied) because an earlier version named another.
  {
    std::fstream inPlace(dir / "allowed", std::ios::in | std::ios::out | std::ios::binary);
    inPlace.write(patched.data(), static_cast<std::streamsize>(patched.size()));
  }
  writeProgram(dir / "replacement", patched);
  fs::rename(dir / "replacement", dir / "renamed");
  EXPECT_EQ(runFromShell({(dir / "allowed").string()}), 0);
  EXPECT_EQ(runFromShell({(dir / "renamed").string()}), 0);
  EXPECT_EQ(manager->heldMessages(), 0u);
  EXPECT_GE(*heartbeats, 2);
}

// The kernel reports a process's exit when its first thread ends while its others go on: a
// report read while another thread's launch is decided ends none of it, and the program runs.
// Exits are gathered for a second after the one that woke the reader, so the report comes while
// the decision waits for it.
TEST(FanotifyExitTest, AnExitReportedWhileTheProcessRunsEndsNoneOfItsLaunches) {
  auto scratch = testing_support::ScratchTmpfs::mount();
  if (!scratch) GTEST_SKIP() << "fanotify test skipped: " << scratch.error();
  const fs::path program = (*scratch)->path() / "program";
  writeProgram(program, contentsOf("/bin/true"));

  struct Exits {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<pid_t> reported;
  };
  const auto exits = std::make_shared<Exits>();
  QELEndpointSecurityManager::Collaborators collaborators;
  collaborators.candidateTracking = [exits](const platform::es::MessageRef& message, int) {
    if (message->eventType() != platform::es::EventType::NotifyExit) return;
    std::lock_guard lock(exits->mutex);
    exits->reported.insert(message->process().pid);
    exits->changed.notify_all();
  };
  auto manager = QELEndpointSecurityManager::create(
      [&](platform::es::Client::Handler handler)
          -> std::expected<std::unique_ptr<platform::es::Client>, platform::es::NewClientResult> {
        platform::es::FanotifyOptions options{{(*scratch)->path().string()}};
        options.processEventPause = 1s;
        auto client = platform::es::FanotifyClient::create(
            std::move(handler), platform::es::ClientOptions{20s, 1024}, std::move(options));
        if (!client) return std::unexpected(client.error());
        return std::move(*client);
      },
      std::move(collaborators),
      {.retryPause = 0s, .notPermittedPause = 0s, .exitProcess = [](int) {}});
  if (!manager->connected()) GTEST_SKIP() << "fanotify test skipped: no fanotify client here";
  std::atomic<bool> reportedFirst = false;
  std::weak_ptr<QELEndpointSecurityManager> weak = manager;
  manager->listenForDecisionRequests([exits, weak, &reportedFirst](DecisionMessage buffer) {
    {
      std::unique_lock lock(exits->mutex);
      reportedFirst = exits->changed.wait_for(
          lock, 10s, [&] { return exits->reported.contains(static_cast<pid_t>(buffer.pid)); });
    }
    if (const auto owner = weak.lock()) owner->postAction(kLaunchNoPolicy, buffer);
  });

  EXPECT_EQ(runFromShell({ZV_THREAD_EXEC_PROBE, program.string()}), 0);
  EXPECT_TRUE(reportedFirst) << "the exit was not reported while the launch was decided";
  EXPECT_EQ(manager->heldMessages(), 0u);
}

}  // namespace
}  // namespace qel
