/*
 * Collects extensions user by user into a single event whose resources are looked up by a string
 * key, so an extension found for several users is one resource with several rows pointing at it.
 * For each user the scanners run first, then the local-user resource is found or made, and then
 * add() writes the findings. When no user resource can be had, the extension resources are still
 * made and only the rows that would name the user are left out. The envelope is built and sent
 * once, after the last user.
 */
#include "zvcored/tasks/inventory/browser/BrowserExtensionInventoryCommand.h"

#include "base/config/names/Constants.h"
#include "base/config/names/DataLoadingType.h"
#include "base/security/AccountSecurityIdentifiers.h"
#include "base/security/SecurityIdentifierDetails.h"
#include "base/server/events/XmlEvent.h"
#include "zvcored/tasks/inventory/browser/ChromiumScanner.h"
#include "zvcored/tasks/inventory/browser/FirefoxScanner.h"

namespace zv::tasks {

const DataClass& BrowserExtensionInventoryCommand::browserExtensionIdentity() {
  static const DataClass value("d2dbbef2-4738-4995-9cf0-a22ed5a74232");
  return value;
}

const DataClass& BrowserExtensionInventoryCommand::browserExtensionDetails() {
  static const DataClass value("7cc64759-9083-4106-b617-b5dd954019ad");
  return value;
}

const DataClass& BrowserExtensionInventoryCommand::browserExtensionInventory() {
  static const DataClass value("dcdd1d74-7802-4f8c-bf1b-1070913ccdde");
  return value;
}

const ResourceType& BrowserExtensionInventoryCommand::browserExtension() {
  static const ResourceType value(uuidLiteral("f9bc2891-f94a-4d86-a7c6-9da382a3235d"));
  return value;
}

const ResourceType& BrowserExtensionInventoryCommand::browserExtensionStoreIdKey() {
  static const ResourceType value(uuidLiteral("7ef0b669-f9fd-40d2-86e6-972aec7d27e5"));
  return value;
}

BrowserExtensionInventoryCommand::BrowserExtensionInventoryCommand(CommandServices services,
                                                                   Sources sources)
    : services_(std::move(services)),
      sources_(std::move(sources)),
      logger_(std::string(Constants::ZVCore::bundleID), "browserextensioninventory") {}

Command::Result BrowserExtensionInventoryCommand::run(const CommandParameters&,
                                                      const Uuid& policyId) {
  const auto configuration = services_.agentConfiguration();
  const auto transport = services_.eventTransporter();
  if (!configuration || !transport)
    return std::unexpected(
        CommandFailure::passedOn("The agent configuration or the event transport is missing."));
  // Taken once and used for the event, the user resources and the envelope, so all of them name
  // the same agent.
  const auto agentId = configuration->agentId();
  InventoryEvent event(agentId);

  const MacOSUserEnumerator enumerator(sources_.homesFolder);
  const auto chrome = ChromiumScanner::chrome();
  const auto edge = ChromiumScanner::edge();
  const FirefoxScanner firefox;
  const SafariScanner safari(sources_.safari);
  for (const auto& user : enumerator.enumerateUsers()) {
    std::vector<DiscoveredBrowserExtension> extensions;
    if (const auto home = UserHome::open(user.home)) {
      // Pointers, because a braced list of the scanners themselves would copy them.
      for (const auto* scanner : {&chrome, &edge})
        std::ranges::move(scanner->scan(user.userName, *home), std::back_inserter(extensions));
      std::ranges::move(firefox.scan(user.userName, *home), std::back_inserter(extensions));
    } else {
      logger_.error("Could not open the home folder {} of user {}: {}", user.home.string(),
                    user.userName, home.error().message());
    }
    // Outside the branch above because Safari's scan takes only the user name: a home that cannot
    // be opened costs the user the Chrome, Edge and Firefox findings but not these.
    std::ranges::move(safari.scan(user.userName), std::back_inserter(extensions));
    // Called even when no extension was found, so a user with a resolvable identifier is reported
    // anyway.
    const auto userResource = ensureLocalUserResource(user.userName, event, agentId);
    for (const auto& extension : extensions) add(extension, userResource, event);
  }

  const auto platformId = configuration->platformId();
  if (!platformId) {
    logger_.error("Failed to get platformId from agent configuration");
    return {};
  }
  const XmlEvent envelope(Uuid::random(), agentId, *platformId, DataLoadingType::defaultType(),
                          policyId, event.element());
  // What becomes of the event from here (signing, spooling) the transport reports itself.
  transport->send(envelope);
  return {};
}

// Finds the user's resource by the text of the security identifier and makes it on first need.
// Returns nothing when the account has no identifier or its text does not parse; add() then writes
// no inventory rows for that user.
std::optional<ResourceInventory> BrowserExtensionInventoryCommand::ensureLocalUserResource(
    const std::string& userName, InventoryEvent& event, const AgentIdentifier& agentId) const {
  const auto sid = AccountSecurityIdentifiers::forUserName(userName);
  if (!sid) {
    logger_.debug("Could not resolve SID for user {} — skipping inventory rows for this user",
                  userName);
    return std::nullopt;
  }
  const auto key = sid->stringValue();
  // Names that resolve to the same identifier share one resource, which keeps the name and key
  // attributes it was first given.
  if (auto existing = event.resource(key)) return existing;
  auto parsed = SecurityIdentifier::parse(key);
  if (!parsed) {
    logger_.error("Could not get SID details for user {} — skipping inventory rows for this user",
                  userName);
    return std::nullopt;
  }
  const SecurityIdentifierDetails details(std::move(*parsed), logger_);
  // Named domain, backslash, user name; the enumerated name stands in when the details have none.
  auto resource =
      event.addResource(key, ResourceType::localUser(),
                        details.domain() + "\\" + details.username().value_or(userName));
  const auto count = sid->subauthorityCount();
  // The last subauthority is the account's relative id: S-1-5-21-1-2-3-1001 has five
  // subauthorities, and index 4 gives 1001. The count is tested first because count - 1 is no
  // valid index when there are none; the authority is used then.
  const std::uint64_t rid = count > 0 ? sid->subauthority(count - 1).value_or(0) : sid->authority();
  auto element = resource.resource()
                     .resourceTypeKeys()[ResourceType::GlobalAccountDetails::domainRid()]
                     .element();
  // This is the agent's GUID and not details.domain(), so equal Rids reported by two agents still
  // make different pairs.
  element.setAttribute("AccountDomain", agentId.guidString());
  element.setAttribute("Rid", std::to_string(rid));
  return resource;
}

void BrowserExtensionInventoryCommand::add(const DiscoveredBrowserExtension& extension,
                                           const std::optional<ResourceInventory>& userResource,
                                           InventoryEvent& event) const {
  // An extension from the Chrome store has the key "Chrome|Edge|abc" in Edge and
  // "Chrome|Chrome|abc" in Chrome, so it is two resources. Version and profile are not part of the
  // key, which is why they go on the inventory row.
  const auto key = extension.source + "|" + extension.browser + "|" + extension.storeId;
  auto resource = event.resource(key);
  // Everything in this block is written once per key; a later finding with the same key adds only
  // its inventory row.
  if (!resource) {
    // The Chromium scanner sets no display name, so its extensions are named by their store id.
    const auto name = extension.displayName
                          ? *extension.displayName + " (" + extension.browser + ")"
                          : extension.storeId;
    resource = event.addResource(key, browserExtension(), name);
    resource->element().setAttribute("populateResourceKeyData", "true");
    auto storeIdKey = resource->resource().resourceTypeKeys()[browserExtensionStoreIdKey()];
    storeIdKey.setCreate(true);
    auto keyElement = storeIdKey.element();
    keyElement.setAttribute("Source", extension.source);
    keyElement.setAttribute("Browser", extension.browser);
    keyElement.setAttribute("StoreId", extension.storeId);
    auto& classes = resource->resourceData().dataClasses();
    auto identity = classes[browserExtensionIdentity()].addRow().element();
    identity.setAttribute("c1", extension.source);
    identity.setAttribute("c2", extension.browser);
    identity.setAttribute("c3", extension.storeId);
    // Only Safari extensions get a details row. It is written along with the new resource, so its
    // version is that of the first finding.
    if (extension.source == "Safari") {
      auto details = classes[browserExtensionDetails()].addRow().element();
      details.setAttribute("c1", extension.version);
      details.setAttribute("c3", extension.displayName.value_or(extension.storeId));
    }
  }
  // The row must reference both resources, so without a user the work ends with the extension
  // resource.
  if (!userResource) return;
  // One row per finding: the same extension in two profiles of a user gives two rows that differ
  // in c4.
  auto row =
      event.thisResource().resourceData().dataClasses()[browserExtensionInventory()].addRow();
  row.addResourceRef("c1", resource->resourceRef());
  row.addResourceRef("c2", userResource->resourceRef());
  auto element = row.element();
  element.setAttribute("c3", extension.browser);
  element.setAttribute("c4", extension.browserProfile);
  element.setAttribute("c5", extension.version);
  // An unknown state leaves c6 out, which keeps it distinct from "0", disabled.
  if (extension.isEnabled) element.setAttribute("c6", *extension.isEnabled ? "1" : "0");
  element.setAttribute("c7", extension.installSource);
}

}  // namespace zv::tasks
