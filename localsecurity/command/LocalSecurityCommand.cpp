#include "localsecurity/command/LocalSecurityCommand.h"

#include "base/server/events/XmlEvent.h"
#include "localsecurity/LocalSecurityLog.h"
#include "localsecurity/inventory/LocalAccountResources.h"

namespace zv::localsecurity {

LocalSecurityCommand::LocalSecurityCommand(AgentConfiguration& agentConfiguration,
                                           std::shared_ptr<const EventTransporter> eventTransport,
                                           Uuid targetId, Uuid policyId)
    : event_(agentConfiguration.agentId()),
      agentConfiguration_(agentConfiguration),
      eventTransport_(std::move(eventTransport)),
      targetId_(targetId),
      policyId_(policyId),
      logger_(localSecurityLogger(LogCategory::command)) {}

void LocalSecurityCommand::invoke(const std::optional<Uuid>& targetId,
                                  const std::function<bool()>& body) {
  if (targetId)
    logger_.debug("Overriding default target id {} with parameter {}", targetId_.uuidString(),
                  targetId->uuidString());
  else
    logger_.debug("Using default target id {} for command", targetId_.uuidString());
  const auto target = targetId.value_or(targetId_);
  if (!body()) {
    logger_.debug("Inventory doesn't need to be sent.");
    return;
  }
  const auto agentId = agentConfiguration_.agentId();
  const auto platformId = agentConfiguration_.platformId().value_or(Uuid::zero());
  const XmlEvent event(Uuid::random(), agentId, platformId, target, policyId_, event_.element());
  eventTransport_->send(event);
}

ResourceInventory LocalSecurityCommand::inventoryLocalUser(const LocalUserAccount& account) {
  return addLocalUserResource(event_, agentConfiguration_.agentId(), account).first;
}

ResourceInventory LocalSecurityCommand::inventoryLocalGroup(const LocalGroupAccount& account) {
  return addLocalGroupResource(event_, agentConfiguration_.agentId(), account).first;
}

}  // namespace zv::localsecurity
