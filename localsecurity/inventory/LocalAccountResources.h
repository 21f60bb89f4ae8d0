#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/config/identity/AgentIdentifier.h"
#include "base/config/util/Uuid.h"
#include "base/server/events/DataClass.h"
#include "base/server/events/InventoryEvent.h"
#include "base/server/events/ResourceInventory.h"
#include "localsecurity/accounts/GlobalPasswordPolicy.h"
#include "localsecurity/accounts/LocalAccount.h"

// What the daemon writes into an inventory event about local accounts: one resource per
// security identifier text (a local user, a local group, or a well-known principal for an
// identifier of fewer than two subauthorities), keyed for the server by account domain and
// relative identifier, and rows whose values are attributes "c1", "c2", ... (a value that is
// absent is not written).
namespace zv::localsecurity {

struct LocalAccountDataClass {
  static const DataClass& globalAccountDetails();
  static const DataClass& localUserDetails();
  static const DataClass& globalDomainDetails();
  static const DataClass& localAccountSettings();
  static const DataClass& userAccountPasswordChange();
};

// The kinds of association between resources, and the encryption provider of password rows.
struct LocalAccountIdentifiers {
  static const Uuid& webEncryptionProvider();
  static const Uuid& computerLocalUserAssociation();
  static const Uuid& computerLocalGroupAssociation();
  static const Uuid& groupMembershipAssociation();
};

// Rows of one resource.
void addGlobalDomainDetails(ResourceInventory& resource, const std::string& computerName,
                            const SecurityIdentifier& securityId);
void addLocalAccountSettings(ResourceInventory& resource, const GlobalPasswordPolicy& policy);
void addPasswordChange(ResourceInventory& resource,
                       const std::optional<std::chrono::system_clock::time_point>& lastChange,
                       const std::string& encryptedPasswordBase64, int errorCode,
                       const std::optional<Uuid>& passwordChangeId, const AgentIdentifier& agentId);
void addGlobalAccountDetails(ResourceInventory& resource, const LocalAccount& account,
                             const AgentIdentifier& agentId);
void addLocalUserAccountDetails(ResourceInventory& resource, const LocalAccount& account);

// The account's resource and whether this call made it. A resource already recorded under the
// identifier text is returned as it is, whatever its type; a new user gets its two rows, a new
// group its account row and an empty collection of memberships; a well-known principal gets
// none and is never reported as made.
std::pair<ResourceInventory, bool> addLocalUserResource(InventoryEvent& event,
                                                        const AgentIdentifier& agentId,
                                                        const LocalUserAccount& account);
std::pair<ResourceInventory, bool> addLocalGroupResource(InventoryEvent& event,
                                                         const AgentIdentifier& agentId,
                                                         const LocalGroupAccount& account);
std::pair<ResourceInventory, bool> addWellKnownPrincipalResource(InventoryEvent& event,
                                                                 const LocalAccount& account);

}  // namespace zv::localsecurity
