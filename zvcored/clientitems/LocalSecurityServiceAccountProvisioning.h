#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/config/names/Constants.h"
#include "platform/log/Logger.h"
#include "zvcored/clientitems/ServiceAccountProvisioning.h"

namespace zv {

// Asks the local security daemon, over a new connection to its service for each request, to
// provision the agent's service account. The caller waits for the answer on the client item
// store's strand, where every other store operation waits behind it, so the wait is capped
// (timing setting "serviceAccountProvisioningTimeout", 120 s by default); a later answer is
// dropped and the request counts as failed.
class LocalSecurityServiceAccountProvisioning final : public ServiceAccountProvisioning {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{120};
  static constexpr std::string_view kTimeoutSetting = "serviceAccountProvisioningTimeout";

  std::expected<bool, Error> provisionServiceAccount(const Uuid& credentialId) override;

 private:
  platform::Logger logger_{std::string(Constants::ZVCore::bundleID), "commanddispatch"};
};

}  // namespace zv
