// The user resources of an inventory event: who a security identifier in a row stands for.
#include "base/config/identity/SystemConfig.h"
#include "base/config/util/UnicodeCase.h"
#include "base/server/events/InventoryEvent.h"

namespace zv {

// The steps go from cheap to costly: a recorded text is answered from the map, before any parsing
// or account lookup. An identifier that parses ends as a local or a directory user, and
// `unparsableType` plays no part for it.
std::optional<ResourceInventory> InventoryEvent::addResolvedSidResource(
    const std::optional<std::string>& sid, const std::optional<ResourceType>& unparsableType,
    bool add, const platform::Logger& logger) {
  if (!sid) {
    logger.error("SID resolution failed.");
    return std::nullopt;
  }
  // Looked up before `add` is tested, since a caller that may not add still gets a recorded
  // resource.
  if (auto existing = resource(*sid)) return existing;
  if (!add) return std::nullopt;
  auto parsed = SecurityIdentifier::parse(*sid);
  if (!parsed) {
    if (!unparsableType) {
      logger.error("SID resolution failed and resource type has no value.");
      return std::nullopt;
    }
    return addGlobalAccountResource(*sid, *unparsableType);
  }
  const SecurityIdentifierDetails details(std::move(*parsed), logger);
  const auto system = SystemConfig::make();
  if (!system) return std::nullopt;
  // With the computer name "MAC1", an account of domain "MAC1" becomes a local user and one of
  // domain "CORP" a directory user.
  if (details.domain() == system->computerNameValue()) return addLocalUserResource(*sid, details);
  return addGlobalUserResource(*sid, details);
}

ResourceInventory InventoryEvent::addLocalUserResource(const std::string& sid,
                                                       const SecurityIdentifierDetails& details) {
  // Checked here as well because this method is public and can be called without
  // addResolvedSidResource.
  if (auto existing = resource(sid)) return *existing;
  // Domain "MAC1" and user "anna" give "MAC1\anna"; without a user name the text ends at the
  // backslash.
  const std::string name = details.domain() + "\\" + details.username().value_or("");
  auto added = addResource(sid, ResourceType::localUser(), name);
  auto key = added.resource()
                 .resourceTypeKeys()[ResourceType::GlobalAccountDetails::domainRid()]
                 .element();
  key.setAttribute("AccountDomain", agentId().guidString());
  // The relative identifier is the last number of the identifier: 1001 for S-1-5-21-1-2-3-1001.
  key.setAttribute("Rid", std::to_string(details.securityIdentifier.relativeIdentifier()));
  return added;
}

ResourceInventory InventoryEvent::addGlobalUserResource(const std::string& sid,
                                                        const SecurityIdentifierDetails& details) {
  if (auto existing = resource(sid)) return *existing;
  // May have no value: the resource then gets no name and its key no "UserId", while the
  // identifier and domain are still written.
  const auto username = details.username();
  auto added = addResource(sid, ResourceType::user(), username);
  auto& keys = added.resource().resourceTypeKeys();
  keys[ResourceType::GlobalAccountDetails::sid()].element().setAttribute("SID", sid);
  auto userKey = keys[ResourceType::GlobalWindowsUsers::userIdDomain_keyed()].element();
  // Uppercased, as the domain is, so that spellings differing only in case give the same key.
  if (username) userKey.setAttribute("UserId", uppercased(*username));
  userKey.setAttribute("Domain", uppercased(details.domain()));
  return added;
}

ResourceInventory InventoryEvent::addGlobalAccountResource(const std::string& sid,
                                                           const ResourceType& type) {
  if (auto existing = resource(sid)) return *existing;
  // The text serves three times: as lookup key, as name and as the "SID" attribute.
  auto added = addResource(sid, type, sid);
  added.resource()
      .resourceTypeKeys()[ResourceType::GlobalAccountDetails::sid()]
      .element()
      .setAttribute("SID", sid);
  return added;
}

}  // namespace zv
