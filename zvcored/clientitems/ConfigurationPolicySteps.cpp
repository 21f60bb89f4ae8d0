/*
 * Applies the server's configuration policies to the agent through two entry points. Each picks
 * one policy from its list, hands its values to the shared agent configuration and then saves that
 * configuration; the first also sets the event processor's interval, and the second ends by asking
 * for the service account. Both treat an empty list as a logged success that changes nothing.
 * Values are handed over before the save, so an error return does not undo those already set.
 */
#include "zvcored/clientitems/ConfigurationPolicySteps.h"

#include "base/config/names/Constants.h"
#include "base/security/HashAlgorithm.h"

namespace zv {

ConfigurationPolicySteps::ConfigurationPolicySteps(
    std::shared_ptr<AgentConfiguration> agentConfiguration,
    std::shared_ptr<EventProcessor> eventProcessor,
    std::shared_ptr<ServiceAccountProvisioning> serviceAccount, platform::Logger log)
    : agentConfiguration_(std::move(agentConfiguration)),
      eventProcessor_(std::move(eventProcessor)),
      serviceAccount_(std::move(serviceAccount)),
      log_(std::move(log)) {}

ConfigurationPolicySteps::Result<void> ConfigurationPolicySteps::save() const {
  if (auto saved = agentConfiguration_->save(std::string(Constants::File::agentConfiguration));
      !saved)
    return std::unexpected(ClientItemManagerError{
        ClientItemManagerError::Code::configurationNotSaved, saved.error().message()});
  log_.debug("Agent configuration saved");
  return {};
}

ConfigurationPolicySteps::Result<std::shared_ptr<const ApplicationControlConfigPolicyContract>>
ConfigurationPolicySteps::processConfigurationPolicies(const ConfigurationPolicies& policies) {
  log_.debug("Processing configuration policies...");
  if (policies.empty()) {
    log_.error("No application control configuration policies found.");
    // This is a null pointer inside a successful result, so callers must test the pointer as well
    // as the result.
    return nullptr;
  }
  auto chosen = policies.front();
  // The strict comparison decides ties: priorities 5, 2, 2 choose the second policy, not the
  // third.
  for (const auto& policy : policies)
    if (policy->priority() < chosen->priority()) chosen = policy;
  log_.info("Using application control configuration policy {} - {} with priority ({}).",
            chosen->name(), chosen->itemId().uuidString(), chosen->priority());

  // Minutes become seconds: an interval of 5 gives 300.0.
  const std::chrono::duration<double> eventsInterval(static_cast<double>(chosen->eventsInterval()) *
                                                     60.0);
  if (eventProcessor_->eventsInterval() != eventsInterval)
    eventProcessor_->updateEventsInterval(eventsInterval);
  // Minutes to seconds again: 30 is passed on as 1800.0.
  agentConfiguration_->updateJitAdminPrivilegesOneTimeApprovalDurationSeconds(
      static_cast<double>(chosen->jitOneTimeApprovalDuration()) * 60.0);
  if (auto saved = save(); !saved) return std::unexpected(saved.error());
  return chosen;
}

ConfigurationPolicySteps::Result<void>
ConfigurationPolicySteps::processMacAgentConfigurationPolicies(
    const AgentConfigurationPolicies& policies) {
  log_.debug("Processing Mac agent configuration policies...");
  if (policies.empty()) {
    log_.error("No Mac agent configuration policies found.");
    return {};
  }
  // The first policy in the given order is used; unlike in the step above, priorities are not
  // compared.
  const auto& policy = *policies.front();
  log_.info("Using Mac agent configuration policy {} - {}.", policy.name(),
            policy.itemId().uuidString());

  agentConfiguration_->updateDkwImmediateTaskExecutionPollingIntervalMilliseconds(
      static_cast<double>(policy.dkwImmediateTaskExecutionPollingIntervalMilliseconds()));
  agentConfiguration_->updateShowMenuBarIcon(policy.showMenuBarIcon());

  std::vector<XmlSignatureAlgorithmPtr> allowed;
  // Unusable ids come back as null and are left out, so one bad entry does not discard the good
  // ones: of three ids with one unknown, two are kept, in order.
  for (const auto& id : policy.allowedClientItemSignatureAlgorithmIds())
    if (auto algorithm =
            processSignatureAlgorithmID(id, "AllowedClientItemSignatureAlgorithmIds", policy))
      allowed.push_back(std::move(algorithm));
  // The list is replaced as a whole, so the update must be skipped when nothing usable is left, or
  // the current list would be lost.
  if (!allowed.empty())
    agentConfiguration_->updateAllowedClientItemSignatureAlgorithms(std::move(allowed));
  else
    log_.notice(
        "Mac agent configuration policy {} had no valid AllowedClientItemSignatureAlgorithmIds - "
        "current setting will be retained",
        policy.name());

  if (auto algorithm = processSignatureAlgorithmID(policy.eventSignatureAlgorithmId(),
                                                   "EventSignatureAlgorithmId", policy))
    agentConfiguration_->updateEventSignatureAlgorithm(std::move(algorithm));
  else
    log_.notice(
        "Mac agent configuration policy {} had invalid EventSignatureAlgorithmId - current "
        "setting will be retained",
        policy.name());

  std::vector<HashAlgorithm> hashes;
  for (const auto& id : policy.inventoryHashAlgorithmIds()) {
    auto hash = HashAlgorithm::fromId(id);
    if (hash) {
      hashes.push_back(*hash);
      continue;
    }
    // Unknown and unsupported ids lose only their own entry; an id whose text cannot be read ends
    // the whole step.
    switch (hash.error().code) {
      case HashAlgorithmError::Code::UnsupportedAlgorithm:
        log_.error(
            "Mac agent configuration policy {} - ignoring unsupported algorithm in "
            "InventoryHashAlgorithmIds: {}",
            policy.name(), hash.error().uuid.uuidString());
        break;
      case HashAlgorithmError::Code::UnrecognizedIdentifier:
        log_.error(
            "Mac agent configuration policy {} - ignoring invalid value in "
            "InventoryHashAlgorithmIds: {}",
            policy.name(), hash.error().uuid.uuidString());
        break;
      case HashAlgorithmError::Code::InvalidIdentifierText:
        // Leaves before the save: the settings taken over above stay handed to the configuration
        // but are not written by this call.
        return std::unexpected(ClientItemManagerError{
            ClientItemManagerError::Code::algorithmUnreadable, hash.error().description()});
    }
  }
  if (!hashes.empty())
    agentConfiguration_->updateInventoryHashAlgorithms(std::move(hashes));
  else
    log_.notice(
        "Mac agent configuration policy {} had no valid InventoryHashAlgorithmIds - current "
        "setting will be retained",
        policy.name());

  // The save precedes the registration check, so that an agent not yet registered still keeps its
  // new settings.
  if (auto saved = save(); !saved) return saved;

  if (!agentConfiguration_->platformId()) {
    log_.notice("Will not provision service account because agent is not registered");
    return std::unexpected(ClientItemManagerError::notRegistered());
  }
  const auto& credentials = policy.agentCredentialsIds();
  // Calling front() on an empty list is undefined, hence the test.
  const auto credential = credentials.empty() ? Uuid::zero() : credentials.front();
  log_.debug("Calling localsecurity to provision service account with agent credential ID {}",
             credential.uuidString());
  // The settings are already saved here, so a refused request does not turn the step into a
  // failure.
  if (auto provisioned = serviceAccount_->provisionServiceAccount(credential); !provisioned)
    log_.error("Error provisioning service account: {}", provisioned.error().description);
  return {};
}

// Null tells the caller to do without the id. The reason is logged here under the setting's name,
// so callers report only the consequence. An unrecognized id is logged by its value, other errors
// by their description.
XmlSignatureAlgorithmPtr ConfigurationPolicySteps::processSignatureAlgorithmID(
    const Uuid& id, std::string_view name, const MacAgentConfigurationContract& policy) const {
  auto algorithm = makeSignatureAlgorithm(id);
  if (algorithm) return *algorithm;
  if (algorithm.error().code == XmlSignatureAlgorithmError::Code::unrecognizedIdentifier)
    log_.error("Mac agent configuration policy {} - invalid value in {}: {}", policy.name(), name,
               algorithm.error().value);
  else
    log_.error("Mac agent configuration policy {} - error in {}: {}", policy.name(), name,
               algorithm.error().description());
  return nullptr;
}

}  // namespace zv
