#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/config/settings/AgentConfiguration.h"
#include "base/config/util/Uuid.h"
#include "base/server/events/EventTransporter.h"
#include "base/server/events/InventoryEvent.h"
#include "localsecurity/accounts/LocalAccount.h"
#include "localsecurity/manager/LocalAccountManager.h"
#include "platform/log/Logger.h"

namespace zv::localsecurity {

// A piece of work the daemon reports to the management server: it gathers rows into one
// inventory event while it works, and invoke() sends that event or drops it. Made for one
// request and used once, on the daemon's one work queue.
class LocalSecurityCommand {
 public:
  virtual ~LocalSecurityCommand() = default;
  LocalSecurityCommand(const LocalSecurityCommand&) = delete;
  LocalSecurityCommand& operator=(const LocalSecurityCommand&) = delete;

  InventoryEvent& event() { return event_; }
  const Uuid& targetId() const { return targetId_; }
  const Uuid& policyId() const { return policyId_; }
  // The id of the command's one event, chosen when the command is made, so that a change can be
  // recorded with the event that is to report it.
  const Uuid& eventId() const { return eventId_; }

  // What became of the command's event.
  enum class Sent { notNeeded, spooled, notSpooled };

  // Runs the body, which does the command's work and says whether its event has to be sent;
  // then signs and spools it (at most one event), addressed to the given target or else to the
  // command's own. Failures of the body and of the transport end in their own log lines.
  Sent invoke(const std::optional<Uuid>& targetId, const std::function<bool()>& body);

  // The resources of a local user or group in the event (one per identifier), with their rows.
  ResourceInventory inventoryLocalUser(const LocalUserAccount& account);
  ResourceInventory inventoryLocalGroup(const LocalGroupAccount& account);

  // A new password as the server is told of it: encrypted for its certificate, with the change
  // id it granted, if it was asked.
  struct PasswordReport {
    std::string encryptedPassword;
    std::optional<Uuid> passwordChangeId;
  };
  // A changed user in the event, linked to this computer, with the row of its new password when
  // it got one.
  ResourceInventory inventoryChangedUser(const LocalUserAccount& account,
                                         const std::optional<PasswordReport>& password);
  // A changed group in the event, linked to this computer, with its members that are local
  // users.
  void inventoryChangedGroup(const LocalGroupAccount& group, LocalAccountManager& manager);

 protected:
  LocalSecurityCommand(AgentConfiguration& agentConfiguration,
                       std::shared_ptr<const EventTransporter> eventTransport, Uuid targetId,
                       Uuid policyId, Uuid eventId = Uuid::random());

  AgentConfiguration& agentConfiguration() const { return agentConfiguration_; }

 private:
  InventoryEvent event_;
  AgentConfiguration& agentConfiguration_;
  std::shared_ptr<const EventTransporter> eventTransport_;
  Uuid targetId_;
  Uuid policyId_;
  Uuid eventId_;
  platform::Logger logger_;
};

}  // namespace zv::localsecurity
