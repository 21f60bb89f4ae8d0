/*
 * Carries out extension requests as service manager calls on a systemd-style unit name. request()
 * binds the known identifier to its unit, and submit() makes the call on a separate thread, which
 * then reports one finish or one failure to the delegate.
 */
#include "app/delegate/linux/ServiceManagerExtensionRequests.h"

#include <algorithm>
#include <thread>

namespace trelvan {
namespace {

class UnitRequest : public SystemExtensionRequest {
 public:
  UnitRequest(std::shared_ptr<platform::Launchctl> serviceManager, SystemExtensionAction action,
              std::string identifier, std::string unit)
      : serviceManager_(std::move(serviceManager)),
        action_(action),
        identifier_(std::move(identifier)),
        unit_(std::move(unit)) {}

  const std::string& identifier() const override { return identifier_; }

  // The thread takes its own copies and shared pointers and never touches this object, so the
  // request may be destroyed while the call is still running.
  void submit(std::shared_ptr<SystemExtensionRequestDelegate> delegate) override {
    // Detached: the process may end at its time limit while the service manager still works.
    std::thread([serviceManager = serviceManager_, action = action_, identifier = identifier_,
                 unit = unit_, delegate = std::move(delegate)] {
      const auto answer = action == SystemExtensionAction::activate
                              ? serviceManager->enableAndStart(unit)
                              : serviceManager->stopAndDisable(unit);
      if (answer.succeeded())
        delegate->requestDidFinish(identifier, 0);
      else
        // 1 is the time limit's status; a failure never looks like it.
        delegate->requestDidFail(identifier, std::max(answer.status, 2), answer.errorText);
    }).detach();
  }

 private:
  std::shared_ptr<platform::Launchctl> serviceManager_;
  SystemExtensionAction action_;
  std::string identifier_;
  std::string unit_;
};

}  // namespace

std::unique_ptr<SystemExtensionRequest> ServiceManagerExtensionRequests::request(
    SystemExtensionAction action, const std::string& identifier) {
  // The null result makes runSystemExtensionRequest() return 1 at once, without waiting.
  if (identifier != kEnforcementExtensionIdentifier) return nullptr;
  return std::make_unique<UnitRequest>(serviceManager_, action, identifier, "qeld.service");
}

}  // namespace trelvan
