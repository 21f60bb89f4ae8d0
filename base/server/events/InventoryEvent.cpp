/*
 * Builds the body element of an inventory event in memory. The constructor lays down the skeleton
 * and at once adds the agent's own resource, and later resources in the event take their
 * references from the same counter. The keyed forms of addResource also record the element in one
 * map, where file paths and security identifier texts share the keys; resource() reads that map
 * and does not search the XML. Hashes reach a new file's resource through describeFile, which also
 * serves resources that stand in no event.
 */
#include "base/server/events/InventoryEvent.h"

#include "base/config/settings/AgentConfiguration.h"

namespace zv {
namespace {

XmlElement makeSkeleton(const AgentIdentifier& agentId) {
  auto body = XmlElement::create("body");
  // The empty default declaration keeps the body in no namespace inside the envelope.
  if (!body.declareNamespace("", "")) throw std::bad_alloc();
  body.appendElement("params");
  // resources() walks down by these two names, so addResource relies on both to place its items.
  body.appendElement("inventory").appendElement("resources");
  body.setAttribute("agentId", agentId.guidString());
  return body;
}

// Shared by addResource and detachedResource, so that a resource written out alone has the same
// shape as one in the event. A name or type without a value is skipped, not written as empty.
ResourceInventory filledResource(XmlElement item, int ref, const std::optional<ResourceType>& type,
                                 const std::optional<std::string>& name) {
  ResourceInventory resource(std::move(item));
  resource.setResourceRef(ref);
  if (name) resource.setName(*name);
  if (type) resource.resource().setResourceType(*type);
  return resource;
}

void setHashKey(ResourceInventory& resource, const ResourceType& type, const FileHash& hash) {
  auto key = resource.resource().resourceTypeKeys()[type];
  key.setCreate(true);
  auto element = key.element();
  element.setAttribute("AlgorithmGuid", hash.algorithmId.uuid().uuidString());
  element.setAttribute("Hash", hash.hashBase64);
}

}  // namespace

// Members are initialized in the order of their declaration, so thisResource_ has to stay declared
// last: makeThisResource reads the agent id from body_ and takes reference 1 from
// nextResourceRef_.
InventoryEvent::InventoryEvent(const AgentIdentifier& agentId)
    : body_(makeSkeleton(agentId)), thisResource_(makeThisResource()) {}

InventoryEvent::InventoryEvent(const AgentConfiguration& configuration)
    : InventoryEvent(configuration.agentId()) {}

// The agent's own resource is not recorded under a key, so resource() does not find it;
// thisResource() hands it out.
ResourceInventory InventoryEvent::makeThisResource() {
  auto resource = addResource(ResourceType::computer(), std::nullopt);
  auto item = resource.element();
  item.setAttribute("guid", agentId().guidString());
  return resource;
}

AgentIdentifier InventoryEvent::agentId() const {
  const auto text = body_.attribute("agentId");
  if (!text) return AgentIdentifier();
  return AgentIdentifier(Uuid::fromGuidString(*text));
}

void InventoryEvent::setAgentId(const AgentIdentifier& agentId) {
  body_.setAttribute("agentId", agentId.guidString());
}

std::optional<XmlElement> InventoryEvent::resources() const {
  const auto container = inventory();
  if (!container) return std::nullopt;
  return container->firstChildElement("resources");
}

ResourceInventory InventoryEvent::addResource(const std::optional<ResourceType>& type,
                                              const std::optional<std::string>& name) {
  auto container = resources();
  // Without a "resources" element the item is made standing alone, and it still uses up a
  // reference.
  auto item =
      container ? container->appendElement("resourceItem") : XmlElement::create("resourceItem");
  return filledResource(std::move(item), nextResourceRef_++, type, name);
}

ResourceInventory InventoryEvent::detachedResource(int ref, const std::optional<ResourceType>& type,
                                                   const std::optional<std::string>& name) {
  return filledResource(XmlElement::create("resourceItem"), ref, type, name);
}

std::optional<ResourceInventory> InventoryEvent::resource(const std::string& key,
                                                          const std::optional<ResourceType>&,
                                                          const std::optional<std::string>&) {
  const auto found = stringResourceMap_.find(key);
  if (found == stringResourceMap_.end()) return std::nullopt;
  return ResourceInventory(found->second);
}

// An earlier resource under the same key stays in the document with its own reference; only the
// lookup moves to the new one.
ResourceInventory InventoryEvent::addResource(const std::string& key,
                                              const std::optional<ResourceType>& type,
                                              const std::optional<std::string>& name) {
  auto resource = addResource(type, name);
  stringResourceMap_.insert_or_assign(key, resource.element());
  return resource;
}

ResourceInventory InventoryEvent::addResource(const std::string& filePath,
                                              const std::string& filename,
                                              const std::vector<FileHash>& hashes,
                                              const ResourceType& resourceType) {
  // A repeated path returns here, before the file name, hashes and type of the second call are
  // looked at.
  if (auto existing = resource(filePath)) return *existing;
  auto resource = addResource(filePath, resourceType, filename);
  describeFile(resource, hashes);
  return resource;
}

void InventoryEvent::describeFile(ResourceInventory& resource,
                                  const std::vector<FileHash>& hashes) {
  auto item = resource.element();
  item.setAttribute("populateResourceKeyData", "true");
  addResourceHashes(resource, hashes);
}

// For the hashes SHA-256, SHA-1, MD5 in that order, SHA-256 gets the first additional type, SHA-1
// the hash type and MD5 the second additional type. A second SHA-1 is dropped without using up an
// additional type, and so is any other hash once the five additional types are given out.
void InventoryEvent::addResourceHashes(ResourceInventory& resource,
                                       const std::vector<FileHash>& hashes) {
  const auto& sha1 = HashAlgorithm::sha1();
  bool sha1Used = false;
  size_t additional = 0;
  const auto& additionalTypes = additionalHashResourceTypes();
  for (const auto& hash : hashes) {
    if (hash.algorithmId == sha1) {
      if (!sha1Used) setHashKey(resource, ResourceType::hash(), hash);
      sha1Used = true;
    } else if (additional < additionalTypes.size()) {
      setHashKey(resource, additionalTypes[additional++], hash);
    }
  }
}

// The position in this list decides which type a hash gets, so reordering it would change the keys
// written for the same hashes.
const std::vector<ResourceType>& InventoryEvent::additionalHashResourceTypes() {
  static const std::vector<ResourceType> types{
      ResourceType(uuidLiteral("cf156747-98bc-4bfd-b211-8e922c44f787")),
      ResourceType(uuidLiteral("b453fd57-5d5d-451c-931b-38747aa8bd1e")),
      ResourceType(uuidLiteral("1c8241ac-cd81-433c-b71a-93318e636247")),
      ResourceType(uuidLiteral("38666241-7c40-4f18-b21a-be6e7ffec54f")),
      ResourceType(uuidLiteral("d36d59b3-9740-4330-a84e-dc6ffe3a4911")),
  };
  return types;
}

}  // namespace zv
