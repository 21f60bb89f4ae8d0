/*
 * Gathers account resources in one event and, if the work calls for it, wraps that event with its
 * ids and hands it to the transport. invoke() runs the body first and sends afterwards, so
 * whatever is to be reported must be in event_ before the body returns. The inventory methods fill
 * event_ through the resource functions, which reuse a resource already there.
 */
#include "localsecurity/command/LocalSecurityCommand.h"

#include "base/server/events/XmlEvent.h"
#include "localsecurity/LocalSecurityLog.h"
#include "localsecurity/inventory/LocalAccountResources.h"

namespace zv::localsecurity {

// The configuration is held by reference and must outlive the command. event_ takes the agent id
// now, while invoke() and the inventory methods read it again when they run.
LocalSecurityCommand::LocalSecurityCommand(AgentConfiguration& agentConfiguration,
                                           std::shared_ptr<const EventTransporter> eventTransport,
                                           Uuid targetId, Uuid policyId, Uuid eventId)
    : event_(agentConfiguration.agentId()),
      agentConfiguration_(agentConfiguration),
      eventTransport_(std::move(eventTransport)),
      targetId_(targetId),
      policyId_(policyId),
      eventId_(eventId),
      logger_(localSecurityLogger(LogCategory::command)) {}

LocalSecurityCommand::Sent LocalSecurityCommand::invoke(const std::optional<Uuid>& targetId,
                                                        const std::function<bool()>& body) {
  if (targetId)
    logger_.debug("Overriding default target id {} with parameter {}", targetId_.uuidString(),
                  targetId->uuidString());
  else
    logger_.debug("Using default target id {} for command", targetId_.uuidString());
  // The override holds for this call only; targetId() still returns the command's own target.
  const auto target = targetId.value_or(targetId_);
  // On false nothing is sent, but the rows gathered so far stay in event_.
  if (!body()) {
    logger_.debug("Inventory doesn't need to be sent.");
    return Sent::notNeeded;
  }
  const auto agentId = agentConfiguration_.agentId();
  // A missing platform id does not stop the report; the zero id goes out in its place.
  const auto platformId = agentConfiguration_.platformId().value_or(Uuid::zero());
  const XmlEvent event(eventId_, agentId, platformId, target, policyId_, event_.element());
  return eventTransport_->send(event) ? Sent::spooled : Sent::notSpooled;
}

// The dropped second value tells whether the resource was new; callers here get the same resource
// in either case.
ResourceInventory LocalSecurityCommand::inventoryLocalUser(const LocalUserAccount& account) {
  return addLocalUserResource(event_, agentConfiguration_.agentId(), account).first;
}

ResourceInventory LocalSecurityCommand::inventoryLocalGroup(const LocalGroupAccount& account) {
  return addLocalGroupResource(event_, agentConfiguration_.agentId(), account).first;
}

// The password row is appended whenever a password is given, even if the user's resource was
// already in the event. Its error code is 0, and its time is the last change held in the account
// passed in, so that account should have been read after the change.
ResourceInventory LocalSecurityCommand::inventoryChangedUser(
    const LocalUserAccount& account, const std::optional<PasswordReport>& password) {
  const auto agentId = agentConfiguration_.agentId();
  auto resource = addLocalUserResource(event_, agentId, account).first;
  if (password)
    addPasswordChange(resource, account.lastPasswordChange(), password->encryptedPassword, 0,
                      password->passwordChangeId, agentId);
  resource.resourceData()
      .childResourceAssociations()[LocalAccountIdentifiers::computerLocalUserAssociation()]
      .addAssociation(agentId.uuidValue());
  return resource;
}

void LocalSecurityCommand::inventoryChangedGroup(const LocalGroupAccount& group,
                                                 LocalAccountManager& manager) {
  const auto agentId = agentConfiguration_.agentId();
  auto resource = inventoryLocalGroup(group);
  resource.resourceData()
      .childResourceAssociations()[LocalAccountIdentifiers::computerLocalGroupAssociation()]
      .addAssociation(agentId.uuidValue());
  auto memberships =
      resource.resourceData()
          .parentResourceAssociations()[LocalAccountIdentifiers::groupMembershipAssociation()];
  for (const auto& member : group.members()) {
    // Members the manager does not resolve to a local user are left out of the report.
    const auto user = manager.localUserAccount(member);
    if (!user) continue;
    // The member's own resource is put in the event first, because the association needs its
    // reference. A user already inventoried is reused without a second set of detail rows.
    memberships.addAssociation(addLocalUserResource(event_, agentId, *user).first.resourceRef());
  }
}

}  // namespace zv::localsecurity
