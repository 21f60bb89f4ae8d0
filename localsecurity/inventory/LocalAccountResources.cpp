/*
 * Writes accounts, domain data and policy settings into an inventory event as resources with rows,
 * whose columns are named c1, c2 and so on. Users and groups pass through inventoryLocalAccount(),
 * which keys a resource by the text of the security identifier and says whether it is new. Detail
 * rows follow only for a new one, so inventorying an account twice does not double them. The
 * functions that add a single row do not look for an earlier one, so avoiding repeats is up to
 * their callers.
 */
#include "localsecurity/inventory/LocalAccountResources.h"

#include "base/config/util/InternetDateTime.h"
#include "base/server/events/ResourceType.h"

namespace zv::localsecurity {
namespace {

// Appends one row to the resource's data class of that kind.
XmlElement addRow(ResourceInventory& resource, const DataClass& dataClass) {
  return resource.resourceData().dataClasses()[dataClass].addRow().element();
}

// An absent value leaves the attribute out altogether, which keeps it distinct from an empty text.
void setColumn(XmlElement& row, std::string_view column, const std::optional<std::string>& value) {
  if (value) row.setAttribute(column, *value);
}

std::string number(std::int64_t value) { return std::to_string(value); }

// The flag is true only for a newly added local account. It is false both for a resource found in
// the event and for a well-known principal, even a new one, so the callers write no detail rows
// for either.
std::pair<ResourceInventory, bool> inventoryLocalAccount(InventoryEvent& event,
                                                         const LocalAccount& account,
                                                         const AgentIdentifier& agentId,
                                                         const ResourceType& accountType) {
  // An identifier with a single subauthority, such as S-1-1-0, has no domain part before its
  // relative id and becomes a well-known principal. S-1-5-32-544 has two, 32 and 544, and goes on
  // as a local account.
  if (account.securityId().subauthorityCount() < 2)
    return {addWellKnownPrincipalResource(event, account).first, false};
  const auto key = account.securityId().stringValue();
  // Looking before adding keeps one resource per identifier. The first entry wins: a later account
  // with the same identifier gets that resource with its original type and name.
  if (auto existing = event.resource(key)) return {std::move(*existing), false};
  auto added =
      event.addResource(key, accountType, account.hostName() + "\\" + account.accountName());
  // A relative id is unique only within its own domain, so the key pairs it with the agent's id,
  // which stands as the account domain.
  auto typeKey = added.resource()
                     .resourceTypeKeys()[ResourceType::GlobalAccountDetails::domainRid()]
                     .element();
  typeKey.setAttribute("AccountDomain", agentId.uuidString());
  typeKey.setAttribute("Rid", number(account.relativeId()));
  return {std::move(added), true};
}

}  // namespace

// Like the other constants below, built on the first call and kept until the program ends, so
// callers may hold the reference.
const DataClass& LocalAccountDataClass::globalAccountDetails() {
  static const DataClass value("79d97d18-d4ee-49f5-b35d-a894c7dfbcbc");
  return value;
}

const DataClass& LocalAccountDataClass::localUserDetails() {
  static const DataClass value("5332aafd-7528-4788-bf9d-e280d4d18421");
  return value;
}

const DataClass& LocalAccountDataClass::globalDomainDetails() {
  static const DataClass value("69fec69c-4ed9-4ffc-9976-75d2d1a064bb");
  return value;
}

const DataClass& LocalAccountDataClass::localAccountSettings() {
  static const DataClass value("a2e5e8a3-8d87-4595-a669-8ac4346e4d5e");
  return value;
}

const DataClass& LocalAccountDataClass::userAccountPasswordChange() {
  static const DataClass value("4a5d58e2-e10b-4aef-a487-1f77b3f4f9dd");
  return value;
}

// Goes into column c3 of each password change row, next to the encrypted password in c2.
const Uuid& LocalAccountIdentifiers::webEncryptionProvider() {
  static const Uuid value = uuidLiteral("6ce8cbd2-5f35-4f52-9b3f-cb5f1121fd0c");
  return value;
}

const Uuid& LocalAccountIdentifiers::computerLocalUserAssociation() {
  static const Uuid value = uuidLiteral("CB7A9331-278D-451F-870A-E9BC55439667");
  return value;
}

const Uuid& LocalAccountIdentifiers::computerLocalGroupAssociation() {
  static const Uuid value = uuidLiteral("F80A70DC-C727-4D33-AD9C-CF1E30B23355");
  return value;
}

// Key of the collection that ties a group to its members: addLocalGroupResource() looks it up for
// a new group, and inventoryChangedGroup() adds the users to it.
const Uuid& LocalAccountIdentifiers::groupMembershipAssociation() {
  static const Uuid value = uuidLiteral("47BD9CD5-F749-4906-919B-CC19619D3630");
  return value;
}

void addGlobalDomainDetails(ResourceInventory& resource, const std::string& computerName,
                            const SecurityIdentifier& securityId) {
  auto row = addRow(resource, LocalAccountDataClass::globalDomainDetails());
  row.setAttribute("c1", computerName);
  row.setAttribute("c2", securityId.stringValue());
}

void addLocalAccountSettings(ResourceInventory& resource, const GlobalPasswordPolicy& policy) {
  auto row = addRow(resource, LocalAccountDataClass::localAccountSettings());
  // The order of this array decides the columns: minPasswordLength at index 0 becomes c1 and
  // lockoutObservationWindow at index 7 becomes c8. Inserting or moving an entry would shift
  // values into columns with another meaning.
  const std::int32_t values[] = {policy.minPasswordLength,     policy.minPasswordAge,
                                 policy.maxPasswordAge,        policy.forceLogoffSeconds,
                                 policy.passwordHistoryLength, policy.lockoutThreshold,
                                 policy.lockoutDuration,       policy.lockoutObservationWindow};
  for (std::size_t column = 0; column < std::size(values); ++column)
    row.setAttribute("c" + number(static_cast<std::int64_t>(column) + 1), number(values[column]));
}

// Columns c1 and c5 are left out when there is no change time or no change id, and c6 is not
// written at all. The password must already be encrypted and in Base64, since it is stored as it
// comes.
void addPasswordChange(ResourceInventory& resource,
                       const std::optional<std::chrono::system_clock::time_point>& lastChange,
                       const std::string& encryptedPasswordBase64, int errorCode,
                       const std::optional<Uuid>& passwordChangeId,
                       const AgentIdentifier& agentId) {
  auto row = addRow(resource, LocalAccountDataClass::userAccountPasswordChange());
  if (lastChange) row.setAttribute("c1", internetDateTimeText(*lastChange));
  row.setAttribute("c2", encryptedPasswordBase64);
  row.setAttribute("c3", LocalAccountIdentifiers::webEncryptionProvider().uuidString());
  row.setAttribute("c4", number(errorCode));
  if (passwordChangeId) row.setAttribute("c5", passwordChangeId->uuidString());
  row.setAttribute("c7", agentId.uuidString());
}

void addGlobalAccountDetails(ResourceInventory& resource, const LocalAccount& account,
                             const AgentIdentifier& agentId) {
  auto row = addRow(resource, LocalAccountDataClass::globalAccountDetails());
  row.setAttribute("c1", agentId.uuidString());
  row.setAttribute("c2", number(account.relativeId()));
  row.setAttribute("c3", account.accountName());
  setColumn(row, "c4", account.realName());
  row.setAttribute("c5", account.securityId().stringValue());
  // Written only for built-in accounts; for others the column is missing rather than "0".
  if (account.isBuiltIn()) row.setAttribute("c6", "1");
}

// Column c3 is not written, and c1 and c2 appear only when the account has a real name and a known
// password change.
void addLocalUserAccountDetails(ResourceInventory& resource, const LocalAccount& account) {
  auto row = addRow(resource, LocalAccountDataClass::localUserDetails());
  setColumn(row, "c1", account.realName());
  if (const auto& changed = account.lastPasswordChange())
    row.setAttribute("c2", internetDateTimeText(*changed));
  // The raw flags go out as a decimal number, so a user allowed to authenticate shows as 513.
  row.setAttribute("c4", number(static_cast<std::int64_t>(account.flags().rawValue)));
}

std::pair<ResourceInventory, bool> addLocalUserResource(InventoryEvent& event,
                                                        const AgentIdentifier& agentId,
                                                        const LocalUserAccount& account) {
  auto [resource, created] =
      inventoryLocalAccount(event, account, agentId, ResourceType::localUser());
  // An existing resource already has its rows, and a well-known principal gets none.
  if (created) {
    addGlobalAccountDetails(resource, account, agentId);
    addLocalUserAccountDetails(resource, account);
  }
  return {std::move(resource), created};
}

std::pair<ResourceInventory, bool> addLocalGroupResource(InventoryEvent& event,
                                                         const AgentIdentifier& agentId,
                                                         const LocalGroupAccount& account) {
  auto [resource, created] =
      inventoryLocalAccount(event, account, agentId, ResourceType::localUserGroup());
  // As for users, only a new local group gets its detail row; there is no group counterpart to the
  // user details row.
  if (created) {
    addGlobalAccountDetails(resource, account, agentId);
    // The members are added by the caller, into this collection.
    resource.resourceData()
        .parentResourceAssociations()[LocalAccountIdentifiers::groupMembershipAssociation()];
  }
  return {std::move(resource), created};
}

// Repeats the check for an existing resource because inventoryLocalAccount() branches here before
// making its own. No rows are added, only the type key.
std::pair<ResourceInventory, bool> addWellKnownPrincipalResource(InventoryEvent& event,
                                                                 const LocalAccount& account) {
  const auto key = account.securityId().stringValue();
  if (auto existing = event.resource(key)) return {std::move(*existing), false};
  auto added = event.addResource(key, ResourceType::wellKnownPrincipal(),
                                 account.hostName() + "\\" + account.accountName());
  auto typeKey =
      added.resource().resourceTypeKeys()[ResourceType::GlobalAccountDetails::sid()].element();
  // With no agent id among the parameters, the account domain comes from the event's own agent.
  // The full identifier is part of this key, unlike the key of a local account.
  typeKey.setAttribute("AccountDomain", event.agentId().uuidString());
  typeKey.setAttribute("SID", key);
  typeKey.setAttribute("Rid", number(account.relativeId()));
  return {std::move(added), true};
}

}  // namespace zv::localsecurity
