/*
 * Answers a discovery request by looking up the wanted hashes in the database and comparing the
 * rows found with the files on disk. buildDiscoveryXml parses each resource element into hash
 * texts, and addFiles turns these into resources of one shared event, which is serialized at the
 * end. On the way addFiles also repairs the database: it deletes rows of files that are gone and
 * renews outdated hashes. A resource that can't be parsed, or whose database calls fail, is logged
 * and doesn't stop the others.
 */
#include "fileinventory/discovery/FileResourceDiscoverer.h"

#include <unordered_set>

#include "base/config/util/FileQueries.h"
#include "base/security/HashAlgorithm.h"
#include "base/server/events/ResourceType.h"
#include "fileinventory/FileInventoryLog.h"
#include "fileinventory/database/DatabaseDate.h"
#include "fileinventory/database/FileUrl.h"
#include "fileinventory/events/FileInventoryCatalogue.h"
#include "fileinventory/events/FileResources.h"
#include "fileinventory/inventors/DigitalSignatureInventor.h"
#include "fileinventory/inventors/ExecutableFileInventor.h"
#include "fileinventory/inventors/InfoPropertyListInventor.h"
#include "fileinventory/inventors/InventorRows.h"

namespace zv::fileinventory {
namespace {

// Every element named `name` below `element`, in document order.
void collectDescendants(const XmlElement& element, std::string_view name,
                        std::vector<XmlElement>& found) {
  for (const auto& child : element.childElements()) {
    // A match is searched as well, so elements of the same name nested inside it are found too,
    // the outer one first.
    if (child.name() == name) found.push_back(child);
    collectDescendants(child, name, found);
  }
}

std::vector<XmlElement> descendants(const XmlElement& element, std::string_view name) {
  std::vector<XmlElement> found;
  collectDescendants(element, name, found);
  return found;
}

}  // namespace

const FileResourceDiscoverer::Inventors& FileResourceDiscoverer::allInventors() {
  // Built on the first call and shared from then on; the list's order is the order in which the
  // inventors run on a file.
  static const Inventors inventors{std::make_shared<DigitalSignatureInventor>(),
                                   std::make_shared<ExecutableFileInventor>(),
                                   std::make_shared<InfoPropertyListInventor>()};
  return inventors;
}

// The configuration and the database are kept as references, so both must outlive this object.
FileResourceDiscoverer::FileResourceDiscoverer(const AgentConfiguration& agentConfiguration,
                                               ResourceDiscoveryDatabase& database,
                                               HashAlgorithmProvider hashAlgorithmProvider,
                                               Inventors inventors)
    : agentConfiguration_(agentConfiguration),
      database_(database),
      hashAlgorithmProvider_(std::move(hashAlgorithmProvider)),
      inventors_(std::move(inventors)),
      logger_(fileInventoryLogger(LogCategory::resourceDiscovery)) {
  if (inventors_.empty()) logger_.info("No inventors have been registered.");
}

std::optional<std::string> FileResourceDiscoverer::buildDiscoveryXml(const XmlElement& discoverer) {
  logger_.debug("FileResourceDiscoverer.{} begin: {}", "buildDiscoveryXml(fromContentsOf:)",
                discoverer.serialize());
  const auto guid = discoverer.attribute("guid");
  if (!guid) {
    logger_.error("Unable to get id of discoverer xml: {}", discoverer.serialize());
    return std::nullopt;
  }
  InventoryEvent event(agentConfiguration_.agentId());
  if (auto params = event.params()) params->setAttribute("resourceDiscovererGuid", *guid);

  for (const auto& resource : discoverer.childElements()) {
    if (resource.name() != "resource") continue;
    const auto parsed = parse(resource);
    // Only the hash texts are used below, but a resource with a missing or invalid GUID is skipped
    // all the same.
    if (!parsed) {
      logger_.info("Unable to parse required information from xml: {}", resource.serialize());
      continue;
    }
    // After a failure, the files already added for this resource stay in the event.
    if (!addFiles(parsed->second, resource, event))
      logger_.error("Error attempting to parse resource: {}", discoverer.serialize());
  }
  return event.element().serialize();
}

bool FileResourceDiscoverer::addFiles(const std::vector<std::string>& hashes,
                                      const XmlElement& resource, InventoryEvent& event) {
  const auto items = database_.fileItems(hashes);
  if (!items) return false;
  if (items->empty()) {
    logger_.info("No files found to match hash {}", resource.serialize());
    return true;
  }
  for (const auto& item : *items) {
    const auto directory = database_.fileDirectory(item.fileDirectoryId);
    if (!directory) return false;
    // A missing folder row and a stored text that is no valid file URL end the same way: this item
    // is skipped and the others go on.
    const auto folder = *directory ? filePathOfUrl((*directory)->path) : std::nullopt;
    if (!folder) {
      logger_.info("No file directory found with id {}", item.fileDirectoryId);
      continue;
    }
    const auto file = std::filesystem::path(*folder) / item.name;
    if (!FileQueries::checkFileExists(file)) {
      if (!database_.remove(item)) return false;
      continue;
    }
    // Stored times have whole milliseconds, so the file's time must be rounded as well. A file
    // written at 20.123456789 is stored as 20.123; unrounded, it would look newer than its own row
    // each time, be hashed again and never be reported.
    if (item.lastModifiedDate < roundedToMillisecond(FileQueries::lastWriteTime(file))) {
      logger_.info("File {} is out of date; recalculating hashes for resource discovery",
                   file.string());
      // Giving the item along with the path updates its rows and drops its stored rights. An empty
      // list of hashes is a success here too.
      if (!database_.updateHashes(file, std::nullopt, item, hashAlgorithmProvider_)) return false;
      continue;
    }
    const auto hashes = database_.hashes(item);
    // Hashes and rights are both read before the resource is added, so a database error leaves no
    // half-filled resource in the event.
    if (!hashes) return false;
    const auto rights = database_.rights(item);
    if (!rights) return false;
    const bool bundle = FileQueries::isApplicationBundle(file);
    auto fileResource = event.addResource(
        FileResources::resourceKey(file), item.name, *hashes,
        bundle ? FileInventoryResourceType::applicationBundle() : ResourceType::file());
    if (!bundle) FileResources::addRights(fileResource, *rights);
    // The raw first bytes are a fallback for files about which no inventor had anything to add.
    if (!inventory(file, fileResource)) InventorRows::addRawFileHeader(fileResource, file);
  }
  return true;
}

bool FileResourceDiscoverer::inventory(const std::filesystem::path& file,
                                       ResourceInventory& resource) const {
  bool added = false;
  for (const auto& inventor : inventors_) {
    logger_.debug("Running '{}' inventor for file '{}'...", inventor->name(), file.string());
    // The call stands left of "||" so that it runs for each inventor; the other way round, the
    // first success would skip the rest.
    added = inventor->inventoryFile(file, resource) || added;
  }
  return added;
}

std::optional<std::pair<Uuid, std::vector<std::string>>> FileResourceDiscoverer::parse(
    const XmlElement& resource) const {
  const auto guidText = resource.attribute("guid");
  if (!guidText) {
    logger_.debug("The resource's 'guid' attribute is missing.");
    return std::nullopt;
  }
  const auto guid = Uuid::fromGuidString(*guidText);
  if (!guid) {
    logger_.debug("The resource's 'guid' attribute is invalid.");
    return std::nullopt;
  }

  // One "resourceTypeKeys" element is enough to choose this form, even if it yields no hash. The
  // result is then an empty list, not a failure, and addFiles merely logs that no files match.
  const auto containers = descendants(resource, "resourceTypeKeys");
  if (!containers.empty()) {
    std::vector<std::string> hashes;
    for (const auto& container : containers)
      for (const auto& key : descendants(container, "resourceTypeKey"))
        if (auto hash = key.attribute("Hash"); hash && !hash->empty())
          hashes.push_back(std::move(*hash));
    return std::pair{*guid, std::move(hashes)};
  }

  const auto isHashKey = [&](const XmlElement& key) {
    const auto type = key.attribute("guid");
    if (!type) {
      logger_.debug("'resourceTypeKey' element has no 'guid' attribute.");
      return false;
    }
    // A "guid" that doesn't parse gives an empty optional, which is unequal to the hash type, so
    // the key is passed over.
    if (Uuid::parse(*type) != ResourceType::hash().rawValue) return false;
    auto algorithm = key.attribute("AlgorithmId");
    // The fallback applies only when "AlgorithmId" is absent; an invalid one is not replaced by
    // "AlgorithmGuid".
    if (!algorithm) algorithm = key.attribute("AlgorithmGuid");
    if (!algorithm) {
      logger_.debug("'resourceTypeKey' element has no 'AlgorithmId' or 'AlgorithmGuid' attribute.");
      return false;
    }
    const auto algorithmId = Uuid::parse(*algorithm);
    if (!algorithmId) {
      logger_.debug("'resourceTypeKey' element has an invalid algorithm ID '{}'.", *algorithm);
      return false;
    }
    if (const auto known = HashAlgorithm::fromId(*algorithmId); !known) {
      logger_.debug("'resourceTypeKey' element has an invalid algorithm ID:  {}.",
                    known.error().description());
      return false;
    }
    return true;
  };
  const auto keys = descendants(resource, "resourceTypeKey");
  // The predicate doesn't look at "Hash". The first key with a known algorithm decides, and if its
  // hash is missing or empty the resource is given up without trying later keys.
  const auto key = std::find_if(keys.begin(), keys.end(), isHashKey);
  if (key == keys.end()) {
    logger_.debug(
        "'resource' element has no valid child 'resourceTypeKey' element of type 'Hash'.");
    return std::nullopt;
  }
  const auto hash = key->attribute("Hash");
  if (!hash) {
    logger_.debug("Resource type key is missing 'Hash' attribute.");
    return std::nullopt;
  }
  if (hash->empty()) {
    logger_.debug("Resource type key's 'Hash' attribute is empty.");
    return std::nullopt;
  }
  return std::pair{*guid, std::vector<std::string>{*hash}};
}

}  // namespace zv::fileinventory
