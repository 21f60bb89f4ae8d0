// Held launches through Trelvan's core against a bare peer, in one run of alternating rounds.
// Each launch: the fake control service posts the held event to the notifier endpoint
// (postAdvancedMessage:), and the time runs until the answer's decision buffer reaches the
// control service. Trelvan's path: the notification manager, its main executor and its serial
// sender. The baseline: a bare notifier on the same IPC layer that answers each message with a
// 6,176-byte executionResponseForWaitingProcess: from the same kind of serial sender, each over
// a fresh validated control connection. Needs root (the caller checks trust only root-owned
// files); prints the figures.
#include <fmt/format.h>
#include <sys/stat.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "app/notifications/DecisionBuffer.h"
#include "app/notifications/QELNotificationManager.h"
#include "app/notifications/QELNotifierServices.h"
#include "bench/support/BenchArguments.h"
#include "bench/support/LoadAverage.h"
#include "bench/support/Series.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/ui/RecordingNotificationCenter.h"
#include "testing/fakeqeld/FakeQeld.h"
#include "testing/support/TestRoot.h"

namespace {

using namespace std::chrono_literals;

class NoApp : public trelvan::AppDelegateHooks {
  void setJitMode(qel::QELJITMode) override {}
  void activateJITElevatedAccessUntil(std::optional<Time>) override {}
  void updateJitActiveApprovalExpiryDateWith(std::optional<Time>) override {}
  void setServiceNowRitmNumber(std::optional<std::string>) override {}
  void setupUtilityConnection(platform::XpcEndpoint) override {}
  void toggleJITMode() override {}
  void applicationDidReceiveUserNotificationDefaultAction() override {}
};

// The baseline's notifier: answers a held launch at once, nothing else.
class BareNotifier : public qel::QELNotifierXPC {
 public:
  explicit BareNotifier(std::shared_ptr<trelvan::QELControlSender> control)
      : control_(std::move(control)) {}
  // The buffer is built on the calling thread and only the sending goes through the sender. The
  // lambda captures the buffer by value because it may run after this call has returned and its
  // locals are gone.
  void postAdvancedMessage(qel::QELStoredEvent event) override {
    const auto buffer = trelvan::decisionBufferFor(event, true);
    control_->send("answer", [buffer](platform::XpcRemoteProxy& proxy) {
      proxy.call(&qel::QELDaemonControlXPC::executionResponseForWaitingProcess, buffer);
    });
  }
  void helperCallback(qel::QELStoredEvent) override {}
  void postNotificationWithCustomMessage(std::string, std::optional<std::string>) override {}
  void installPackage(qel::QELStoredEvent) override {}
  void checkAuthenticationStatusForConfiguration(qel::QELAuthenticatorConfiguration,
                                                 platform::XpcReply<std::int64_t> reply) override {
    // Replies at once with a fixed value, so that a caller waiting for the reply is not left
    // hanging.
    reply(0);
  }
  void showNotificationForMovingMultipleApps() override {}
  void disableSafariExtensionsNamed(std::vector<std::string>, platform::XpcReply<bool> r) override {
    r(true);
  }

 private:
  std::shared_ptr<trelvan::QELControlSender> control_;
};

// Connects to a notifier endpoint as the enforcement service does.
std::pair<std::shared_ptr<qel::QELXPCConnection>, platform::XpcRemoteProxy> connectTo(
    const platform::XpcEndpoint& endpoint) {
  // The remote interface is set before resume, so the connection already knows its methods when it
  // goes live. The connection is returned beside the proxy so that the caller can hold it while it
  // uses the proxy and invalidate it at the end.
  auto connection = qel::QELXPCConnection::initClient(endpoint);
  connection->setRemoteInterface(qel::QELXPCNotifierInterface::notifierInterface());
  if (!connection->resume()) throw std::runtime_error("the notifier did not validate");
  return {connection, *connection->remoteObjectProxy()};
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = bench::readBenchArguments(
      argc, argv, "trelvan_bench",
      "Held launches answered by Trelvan's core against a bare notifier on the same IPC layer, "
      "alternating rounds (root only).",
      {{"rounds", "alternating rounds", 10}, {"launches", "held launches of each per round", 50}});
  // The numbers come in the order of the list above: rounds first, then launches. The defaults of
  // 10 and 50 give 500 timed launches on each path.
  const int rounds = static_cast<int>(arguments.numbers[0]);
  const int launchesPerRound = static_cast<int>(arguments.numbers[1]);
  // A machine where the caller check cannot run counts as skipped, not failed, hence the exit code
  // 0.
  if (auto why = testing_support::whyCallerCheckCannotRun()) {
    std::cout << "skipped: " << *why << "\n";
    return 0;
  }
  testing_support::TestRoot root;
  // Both ends of the connections live in this process, so its own executable is the one program
  // listed. The link /proc/self/exe gives its full path however the bench was started. The list is
  // written before any service starts or any connection is made.
  const auto trusted = root / std::string(platform::CodeRequirement::kTrustedProgramsFile);
  testing_support::writeFile(trusted,
                             std::filesystem::read_symlink("/proc/self/exe").string() + "\n");
  ::chmod(trusted.c_str(), 0644);

  auto qeld = testing_support::FakeQeld::serve();
  if (!qeld) {
    std::cerr << "the fake control service could not start\n";
    return 1;
  }
  std::mutex mutex;
  std::condition_variable arrived;
  int decisions = 0;
  // Counts decisions from both paths alike, without telling them apart. That is enough because
  // only one launch is outstanding at a time. Notifying after the lock is released keeps the woken
  // waiter from blocking on the mutex at once.
  qeld->setDecisionObserver([&](const qel::DecisionMessage&) {
    {
      std::lock_guard lock(mutex);
      ++decisions;
    }
    arrived.notify_all();
  });

  // Trelvan's core, its main executor on a thread of its own as the application's loop is.
  asio::io_context main;
  // Without this guard run() would return as soon as it found no handler queued, and later work
  // posted by the manager would never run.
  auto work = asio::make_work_guard(main);
  std::thread mainThread([&] { main.run(); });
  trelvan::QELNotificationManager::Dependencies dependencies;
  dependencies.main = main.get_executor();
  // The manager and the bare notifier each get a sender of their own, so neither path queues
  // behind the other's answers.
  dependencies.control = std::make_shared<trelvan::QELControlSender>();
  dependencies.notifications = std::make_shared<platform::ui::RecordingNotificationCenter>();
  dependencies.app = std::make_shared<NoApp>();
  dependencies.windows = [](auto) -> std::shared_ptr<trelvan::QELMessageWindowController> {
    return nullptr;
  };
  dependencies.sweepInterval = 0s;
  auto manager = trelvan::QELNotificationManager::create(std::move(dependencies));
  auto services = trelvan::QELNotifierServices::start(manager, false);
  if (!services) {
    std::cerr << services.error() << "\n";
    return 1;
  }

  auto bareListener = platform::XpcListener::anonymous();
  auto bare = qel::QELXPCConnection::initServer(std::move(*bareListener));
  // The object is exported before resume, so no message can arrive while there is nothing to
  // receive it.
  bare->setExportedObject<qel::QELNotifierXPC>(
      std::make_shared<BareNotifier>(std::make_shared<trelvan::QELControlSender>()));
  bare->resume();

  auto [trelvanConnection, trelvanNotifier] = connectTo((*services)->notifierEndpoint());
  auto [bareConnection, bareNotifier] = connectTo(bare->listenerObject()->endpoint());

  // One event serves every launch on both paths, so the two differ only in the notifier that
  // answers.
  qel::QELStoredEvent event;
  event.filePath = "/opt/apps/tool";
  event.vnode_id = 0x100000042;
  event.pid = 4242;
  event.parentPid = 1;
  event.kernelResponseDependsOnMessage = true;
  event.showMessage = false;

  // Seconds from the post until the answer arrived.
  const auto heldLaunch = [&](platform::XpcRemoteProxy& notifier) {
    // The lock is held from reading the count until wait_for releases it. An answer that comes
    // early blocks in the observer until then, so its wake-up cannot be missed. With 7 decisions
    // before, the wait ends when the count reaches 8. The call itself must not wait for the
    // decision, or both sides would block.
    std::unique_lock lock(mutex);
    const int before = decisions;
    const auto start = bench::Clock::now();
    notifier.call(&qel::QELNotifierXPC::postAdvancedMessage, event);
    // The predicate ignores spurious wake-ups. A timeout ends the bench, since a late answer would
    // otherwise be counted for the next launch.
    if (!arrived.wait_for(lock, 10s, [&] { return decisions > before; }))
      throw std::runtime_error("no answer within 10 s");
    return std::chrono::duration<double>(bench::Clock::now() - start).count();
  };

  // The latency series pool the launches of all rounds, while roundRatio gets one value per round.
  bench::Series trelvanLatency, bareLatency, roundRatio;
  for (int round = 0; round < rounds; ++round) {
    bench::Series trelvanRound, bareRound;
    for (int i = 0; i < launchesPerRound; ++i) {
      trelvanRound.add(heldLaunch(trelvanNotifier));
      bareRound.add(heldLaunch(bareNotifier));
    }
    for (double v : trelvanRound.values) trelvanLatency.add(v);
    for (double v : bareRound.values) bareLatency.add(v);
    // Above 1 means Trelvan was slower: medians of 3 ms and 2 ms give 1.5.
    roundRatio.add(trelvanRound.median() / bareRound.median());
  }
  const auto ms = [](double seconds) { return seconds * 1000; };
  // With 500 values the p99 is the sorted value at index 495, so four values lie above it.
  std::cout << fmt::format(
      "held launches: {} through Trelvan, {} through the bare peer, alternating ({} rounds)\n"
      "Trelvan  median {:.3f} ms  p99 {:.3f} ms  min {:.3f} ms\n"
      "bare     median {:.3f} ms  p99 {:.3f} ms  min {:.3f} ms\n"
      "ratio of medians {:.2f} (per round: min {:.2f}, median {:.2f}); p99 ratio {:.2f}\n"
      "load average {}\n",
      trelvanLatency.values.size(), bareLatency.values.size(), rounds, ms(trelvanLatency.median()),
      ms(trelvanLatency.quantile(0.99)), ms(trelvanLatency.min()), ms(bareLatency.median()),
      ms(bareLatency.quantile(0.99)), ms(bareLatency.min()),
      trelvanLatency.median() / bareLatency.median(), roundRatio.min(), roundRatio.median(),
      trelvanLatency.quantile(0.99) / bareLatency.quantile(0.99), bench::loadAverage());

  trelvanConnection->invalidate();
  bareConnection->invalidate();
  // Resets the pointer held inside the expected, which itself still counts as having a value.
  services->reset();
  // The observer refers to the mutex and counter, which are declared after the service and so
  // destroyed before it; the stop comes while they still exist.
  qeld->stop();
  bare->invalidate();
  // Releasing the guard lets run() end once it is idle, and stop() ends it without waiting for
  // pending handlers. The join must follow, because destroying a joinable thread terminates the
  // process.
  work.reset();
  main.stop();
  mainThread.join();
  return 0;
}
