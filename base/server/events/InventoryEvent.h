#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/config/identity/AgentIdentifier.h"
#include "base/security/FileHash.h"
#include "base/security/SecurityIdentifierDetails.h"
#include "base/server/events/ResourceInventory.h"
#include "base/server/events/ResourceType.h"
#include "base/xml/XmlElement.h"

namespace zv {

class AgentConfiguration;

// The body of one inventory event, built in memory: the agent's own resource first (reference
// 1), then the resources a builder adds, each numbered with the next reference. One builder
// uses an event at a time; it is not reused for a second event.
class InventoryEvent {
 public:
  explicit InventoryEvent(const AgentIdentifier& agentId);
  explicit InventoryEvent(const AgentConfiguration& configuration);
  // One document with one reference counter: a copy would hand out the same references twice.
  InventoryEvent(const InventoryEvent&) = delete;
  InventoryEvent& operator=(const InventoryEvent&) = delete;
  InventoryEvent(InventoryEvent&&) = default;

  // The root element "body".
  const XmlElement& element() const { return body_; }
  const XmlElement& body() const { return body_; }

  // A missing or unusable "agentId" falls back as AgentIdentifier does, with its log line.
  AgentIdentifier agentId() const;
  void setAgentId(const AgentIdentifier& agentId);

  std::optional<XmlElement> params() const { return body_.firstChildElement("params"); }
  std::optional<XmlElement> inventory() const { return body_.firstChildElement("inventory"); }
  std::optional<XmlElement> resources() const;

  ResourceInventory& thisResource() { return thisResource_; }

  // The resource recorded under the key; type and name take no part in the lookup.
  std::optional<ResourceInventory> resource(const std::string& key,
                                            const std::optional<ResourceType>& type = std::nullopt,
                                            const std::optional<std::string>& name = std::nullopt);
  // Always a new resource, recorded under the key in place of an earlier one.
  ResourceInventory addResource(const std::string& key, const std::optional<ResourceType>& type,
                                const std::optional<std::string>& name);
  // One resource per path: a path already added gives its resource unchanged.
  ResourceInventory addResource(const std::string& filePath, const std::string& filename,
                                const std::vector<FileHash>& hashes,
                                const ResourceType& resourceType);
  // The SHA-1 hash under the hash key type, the others under the additional types in order.
  static void addResourceHashes(ResourceInventory& resource, const std::vector<FileHash>& hashes);

  // A resource made as this event makes it, with the reference given, but standing in no event:
  // for a builder that writes a large event out as it goes (EventBodyPart).
  static ResourceInventory detachedResource(int ref, const std::optional<ResourceType>& type,
                                            const std::optional<std::string>& name);
  // What addResource(filePath, ...) writes into a new file's resource.
  static void describeFile(ResourceInventory& resource, const std::vector<FileHash>& hashes);

  // The resource of the user behind a security identifier text, recorded under that text, so
  // that one identifier gives at most one resource per event. An identifier of a local account
  // of this machine (its domain is the computer name) gives a local user, any other a directory
  // user; a text that is no identifier gives an account known only by it, of `unparsableType`,
  // or nothing without that type. Nothing for no text, when only a recorded resource may be
  // returned (`add` false), or when the machine facts cannot be read. Lookups that fail are
  // logged on `logger`.
  std::optional<ResourceInventory> addResolvedSidResource(
      const std::optional<std::string>& sid, const std::optional<ResourceType>& unparsableType,
      bool add, const platform::Logger& logger);
  // Each returns the resource recorded under the identifier text when there is one.
  // A local user: "<domain>\<user name>", its account domain the agent id, its relative id.
  ResourceInventory addLocalUserResource(const std::string& sid,
                                         const SecurityIdentifierDetails& details);
  // A directory user named by its user name, with its identifier, user name and domain.
  ResourceInventory addGlobalUserResource(const std::string& sid,
                                          const SecurityIdentifierDetails& details);
  // An account known only by its identifier text.
  ResourceInventory addGlobalAccountResource(const std::string& sid, const ResourceType& type);

  // The key types of a file's hashes other than SHA-1, in the order they are given out.
  static const std::vector<ResourceType>& additionalHashResourceTypes();

 private:
  ResourceInventory addResource(const std::optional<ResourceType>& type,
                                const std::optional<std::string>& name);
  ResourceInventory makeThisResource();

  XmlElement body_;
  int nextResourceRef_ = 1;
  std::unordered_map<std::string, XmlElement> stringResourceMap_;
  ResourceInventory thisResource_;
};

}  // namespace zv
