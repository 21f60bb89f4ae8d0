#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "extension/endpointsecurity/QELEndpointSecurityManager.h"
#include "platform/endpointsecurity/linux/FanotifyClient.h"
#include "testing/support/ScratchTmpfs.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

// Where the manager goes when its last outside owner lets go while the client's reader is
// handing it a message: a manager owned by the reader at that moment would end on the reader's
// thread, whose client then joins that very thread and the process aborts.
TEST(FanotifyManagerLifetimeTest, TheLastOwnerLettingGoDuringADeliveryEndsTheManagerAtOnce) {
  auto scratch = testing_support::ScratchTmpfs::mount();
  if (!scratch) GTEST_SKIP() << "fanotify test skipped: " << scratch.error();

  struct Handover {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::weak_ptr<QELEndpointSecurityManager> manager;
  };
  const auto handover = std::make_shared<Handover>();
  QELEndpointSecurityManager::Options options{
      .retryPause = 0s, .notPermittedPause = 0s, .exitProcess = [](int) {}};
  options.authDispatch = [](std::function<void()> task) { task(); };
  // The first notification (an exit) waits on the reader's thread until the test has let its
  // manager go; every reference the reader may hold is then the last one.
  options.notifyDispatch = [handover](std::function<void()> task) {
    std::unique_lock lock(handover->mutex);
    if (!handover->entered) {
      handover->entered = true;
      handover->changed.notify_all();
      // Looked at often: letting go is not announced.
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (!(handover->released && handover->manager.use_count() <= 1) &&
             std::chrono::steady_clock::now() < until)
        handover->changed.wait_for(lock, 1ms);
    }
    lock.unlock();
    task();
  };
  auto manager = QELEndpointSecurityManager::create(
      [&](platform::es::Client::Handler handler)
          -> std::expected<std::unique_ptr<platform::es::Client>, platform::es::NewClientResult> {
        auto client = platform::es::FanotifyClient::create(
            std::move(handler), platform::es::ClientOptions{10s, 1024},
            platform::es::FanotifyOptions{{(*scratch)->path().string()}});
        if (!client) return std::unexpected(client.error());
        return std::move(*client);
      },
      {}, std::move(options));
  if (!manager->connected()) GTEST_SKIP() << "fanotify test skipped: no fanotify client here";
  manager->listenForDecisionRequests([](DecisionMessage) {});
  {
    std::lock_guard lock(handover->mutex);
    handover->manager = manager;
  }

  // An exit to deliver.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  {
    std::unique_lock lock(handover->mutex);
    ASSERT_TRUE(handover->changed.wait_for(lock, 10s, [&] { return handover->entered; }));
    handover->released = true;
  }
  handover->changed.notify_all();
  const std::weak_ptr<QELEndpointSecurityManager> watched = manager;
  manager.reset();
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace qel
