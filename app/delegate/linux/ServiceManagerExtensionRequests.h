#pragma once

#include <memory>

#include "app/delegate/SystemExtensionRequests.h"
#include "platform/launchd/Launchctl.h"

namespace trelvan {

// Extensions are the agent's own services on Linux: activating the enforcement service enables
// and starts its unit ("qeld.service"), deactivating stops and disables it, through the service
// manager layer. Each request runs on a thread of its own; an identifier without a unit gets no
// request.
class ServiceManagerExtensionRequests : public SystemExtensionRequests {
 public:
  explicit ServiceManagerExtensionRequests(std::shared_ptr<platform::Launchctl> serviceManager)
      : serviceManager_(std::move(serviceManager)) {}

  std::unique_ptr<SystemExtensionRequest> request(SystemExtensionAction action,
                                                  const std::string& identifier) override;

 private:
  std::shared_ptr<platform::Launchctl> serviceManager_;
};

}  // namespace trelvan
