#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "testing/fakeuserapp/NotifierEndpoint.h"
#include "testing/fakeuserapp/RecordingNotifier.h"

namespace qel {
class QELXPCConnection;
}

namespace testing_support {

// The authorization plug-in's side of the control service, for tests: each call is made as
// the plug-in makes it, on a synchronous proxy, so a call with a reply returns its answer and
// calls without one have been handled once a later call with a reply returned. A call whose
// answer never comes (the service refused or dropped it) gives an error text.
class FakePluginClient {
 public:
  struct InstallerAnswer {
    bool allowed = false;
    std::optional<std::string> package;
  };

  // Connects to the control service of the current system root; nothing when it does not let
  // this process in.
  static std::unique_ptr<FakePluginClient> connect();
  ~FakePluginClient();
  FakePluginClient(const FakePluginClient&) = delete;
  FakePluginClient& operator=(const FakePluginClient&) = delete;

  // Hands the service the endpoint of this client's recording notifier.
  void listen();
  // A copied application the plug-in was asked about (answered through the notifier).
  void evaluateAppCandidate(const std::string& candidate);
  std::expected<std::optional<std::int64_t>, std::string> evaluateCommandlineInstallerPid(
      std::int64_t pid);
  std::expected<InstallerAnswer, std::string> evaluateInstallerPid(std::int64_t pid);
  std::expected<bool, std::string> evaluateRight(const std::string& right, std::int32_t pid);
  void showNotificationForMovingMultipleApps();
  // Returns once the service has handled every earlier call; false when the connection broke.
  bool sync();

  RecordingNotifier& notifier() { return *notifier_; }
  bool connectionEnded() const { return *ended_; }

 private:
  FakePluginClient() = default;

  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  std::unique_ptr<NotifierEndpoint> endpoint_;
  std::shared_ptr<qel::QELXPCConnection> connection_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace testing_support
