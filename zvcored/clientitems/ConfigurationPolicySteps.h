#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/config/settings/AgentConfiguration.h"
#include "base/contracts/policies/ApplicationControlConfigPolicyContract.h"
#include "base/contracts/policies/MacAgentConfigurationContract.h"
#include "base/server/signing/XmlSignatureAlgorithm.h"
#include "platform/log/Logger.h"
#include "zvcored/clientitems/ClientItemManagerError.h"
#include "zvcored/clientitems/ServiceAccountProvisioning.h"
#include "zvcored/core/EventProcessor.h"

namespace zv {

// The policy cycle's first two steps: they turn the server's configuration policies into the
// agent's settings. Saving "agentconfiguration.json" is how the other programs learn of them.
//
// - Application-control configuration: the policy with the lowest priority number wins (the
//   first of equals, in the order given); its events interval in minutes becomes the event
//   processor's period (set only when it differs, so the timer is re-armed only then; kept in
//   memory only) and its one-time approval duration the configuration's (0 or less: 14400 s).
// - Agent configuration: the first policy's task polling interval, menu-bar flag, client-item
//   and event signature algorithms and inventory hash algorithms are taken over (an id that
//   names no usable algorithm is dropped with a line; a list left empty, or an unusable event
//   algorithm, keeps the current setting); the configuration is saved; then, on a registered
//   agent, the local security daemon is asked to provision the service account with the
//   policy's first credential (the zero GUID without one). A failed request is only logged.
//
// Runs on the client item store's strand; keeps nothing between cycles.
class ConfigurationPolicySteps {
 public:
  template <typename T>
  using Result = std::expected<T, ClientItemManagerError>;
  using ConfigurationPolicies =
      std::vector<std::shared_ptr<const ApplicationControlConfigPolicyContract>>;
  using AgentConfigurationPolicies =
      std::vector<std::shared_ptr<const MacAgentConfigurationContract>>;

  ConfigurationPolicySteps(std::shared_ptr<AgentConfiguration> agentConfiguration,
                           std::shared_ptr<EventProcessor> eventProcessor,
                           std::shared_ptr<ServiceAccountProvisioning> serviceAccount,
                           platform::Logger log);

  // The chosen policy, none for an empty list (then nothing changes and nothing is saved).
  // Fails when the configuration cannot be saved.
  Result<std::shared_ptr<const ApplicationControlConfigPolicyContract>>
  processConfigurationPolicies(const ConfigurationPolicies& policies);
  // Fails when the configuration cannot be saved (nothing is provisioned then), with
  // notRegistered after the save when the agent has no platform id, and when an inventory hash
  // id fails otherwise than by being unknown or unsupported (nothing is saved then).
  Result<void> processMacAgentConfigurationPolicies(const AgentConfigurationPolicies& policies);

 private:
  // The algorithm the id names, or none with a line naming the setting.
  XmlSignatureAlgorithmPtr processSignatureAlgorithmID(
      const Uuid& id, std::string_view name, const MacAgentConfigurationContract& policy) const;
  Result<void> save() const;

  std::shared_ptr<AgentConfiguration> agentConfiguration_;
  std::shared_ptr<EventProcessor> eventProcessor_;
  std::shared_ptr<ServiceAccountProvisioning> serviceAccount_;
  platform::Logger log_;
};

}  // namespace zv
