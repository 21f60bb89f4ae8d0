#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/config/settings/AgentConfiguration.h"
#include "base/security/HashAlgorithmProvider.h"
#include "base/server/events/InventoryEvent.h"
#include "fileinventory/database/ResourceDiscoveryDatabase.h"
#include "fileinventory/discovery/ResourceDiscoverer.h"
#include "fileinventory/inventors/Inventor.h"
#include "platform/log/Logger.h"

namespace zv::fileinventory {

// Answers a discovery of files by their hashes. Each direct "resource" child of the discoverer
// element names one resource by a GUID and one or more hashes:
// - form A, when it has a "resourceTypeKeys" descendant: the "Hash" of every "resourceTypeKey"
//   inside every such element, empty texts dropped;
// - form B, otherwise: the "Hash" of the first "resourceTypeKey" whose "guid" is the hash
//   resource type and whose "AlgorithmId" (else "AlgorithmGuid") names a known algorithm.
// The files the database lists under those hashes are checked on disk: one that is gone is
// deleted from the database; one changed since it was hashed is hashed again and left for a
// later discovery; every other one becomes one resource of the event (one per path, however
// often it is reached) with its stored hashes, its rights (plain files only) and the rows the
// inventors find, or else its first bytes. Hashing happens only for changed files.
class FileResourceDiscoverer final : public ResourceDiscoverer {
 public:
  using Inventors = std::vector<std::shared_ptr<const Inventor>>;

  // The standing list: DigitalSignatureInventor, ExecutableFileInventor,
  // InfoPropertyListInventor.
  static const Inventors& allInventors();

  FileResourceDiscoverer(const AgentConfiguration& agentConfiguration,
                         ResourceDiscoveryDatabase& database,
                         HashAlgorithmProvider hashAlgorithmProvider, Inventors inventors);

  std::optional<std::string> buildDiscoveryXml(const XmlElement& discoverer) override;

  // The resource's GUID and hash texts, or nothing (with debug lines saying why).
  std::optional<std::pair<Uuid, std::vector<std::string>>> parse(const XmlElement& resource) const;

 private:
  // Adds the files of one resource's hashes; false after a database error.
  bool addFiles(const std::vector<std::string>& hashes, const XmlElement& resource,
                InventoryEvent& event);
  // Runs every inventor on the file; whether any added something.
  bool inventory(const std::filesystem::path& file, ResourceInventory& resource) const;

  const AgentConfiguration& agentConfiguration_;
  ResourceDiscoveryDatabase& database_;
  HashAlgorithmProvider hashAlgorithmProvider_;
  Inventors inventors_;
  platform::Logger logger_;
};

}  // namespace zv::fileinventory
