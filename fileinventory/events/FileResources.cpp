/*
 * Writes files into an inventory event as linked parts: resources are keyed by normalized path,
 * and rows in the agent's own resource point to them by reference number. A caller first gets the
 * folder's reference from folderResourceRef() and then passes it to addReport() or
 * addDiscoveredResource() with the same event, since a reference means nothing in another one. The
 * detached and fill functions do the same work without an event, so that a report assembled
 * elsewhere comes out in the same form.
 */
#include "fileinventory/events/FileResources.h"

#include <time.h>

#include <array>

#include "fileinventory/events/FileInventoryCatalogue.h"

namespace zv::fileinventory::FileResources {
namespace {

// The returned object works as a handle: rows and filters added through it land in the event.
ResourceDataClass ownDataClass(InventoryEvent& event, const DataClass& dataClass) {
  return event.thisResource().resourceData().dataClasses()[dataClass];
}

ResourceInventory fileResource(InventoryEvent& event, const std::filesystem::path& file,
                               const FileScanItem& item, const ResourceType& type) {
  return event.addResource(resourceKey(file), item.file.name, item.hashes, type);
}

// Rights that were not read and an empty list of rights look the same in the event, as neither
// adds a row.
void addRightsOf(ResourceInventory& resource, const FileScanItem& item) {
  if (item.rights) addRights(resource, *item.rights);
}

// A folder's digests: of its key's text, with every configured algorithm.
std::vector<FileHash> folderHashes(const std::string& key,
                                   const HashAlgorithmProvider& hashAlgorithmProvider) {
  std::vector<FileHash> hashes;
  for (const auto& [algorithm, digest] : hashAlgorithmProvider.allHashesOfString(key))
    hashes.emplace_back(algorithm, digest);
  return hashes;
}

}  // namespace

std::string resourceKey(const std::filesystem::path& path) {
  // The path is cleaned as text only, so links are not followed: "/a/b/../c/" becomes "/a/c/" and
  // then "/a/c". The size check keeps the root "/" from becoming empty.
  auto text = path.lexically_normal().string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

int folderResourceRef(InventoryEvent& event, const std::filesystem::path& folder,
                      const HashAlgorithmProvider& hashAlgorithmProvider) {
  const auto key = resourceKey(folder);
  // Looking first means that the digests are computed once per folder, not once for each file in
  // it.
  if (const auto existing = event.resource(key)) return existing->resourceRef();
  auto resource = event.addResource(key, FileInventoryResourceType::folder(), key);
  InventoryEvent::addResourceHashes(resource, folderHashes(key, hashAlgorithmProvider));
  return resource.resourceRef();
}

// The caller must keep the reference unique and pass a key already in the form resourceKey()
// gives, because the digests are taken from that text.
ResourceInventory detachedFolderResource(int ref, const std::string& key,
                                         const HashAlgorithmProvider& hashAlgorithmProvider) {
  auto resource = InventoryEvent::detachedResource(ref, FileInventoryResourceType::folder(), key);
  InventoryEvent::addResourceHashes(resource, folderHashes(key, hashAlgorithmProvider));
  return resource;
}

void addReportFilter(InventoryEvent& event, const Uuid& specId) {
  reportDataClass(event).addFilter("FilterGuid='" + specId.uuidString() + "'");
}

ResourceDataClass reportDataClass(InventoryEvent& event) {
  return ownDataClass(event, FileInventoryDataClass::reportFileInventory());
}

void addReport(InventoryEvent& event, const std::filesystem::path& file, const Uuid& specId,
               int folderResourceRef, const FileScanItem& fileScanItem,
               const ResourceType& resourceType) {
  auto row = reportDataClass(event).addRow();
  auto resource = fileResource(event, file, fileScanItem, resourceType);
  // The resource has to exist by now, because its reference goes into the row.
  fillReportRow(row, specId, fileScanItem.file.name, resource.resourceRef(), folderResourceRef);
  // Runs on each call, so a file reported twice in one event gets its rights rows twice.
  addRightsOf(resource, fileScanItem);
}

// Shared by the in-memory and the streamed report, which keeps the columns of both alike; a change
// here reaches both.
void fillReportRow(ResourceDataClassRow& row, const Uuid& specId, const std::string& name,
                   int fileResourceRef, int folderResourceRef) {
  row.element().setAttribute("c1", specId.uuidString());
  row.element().setAttribute("c4", name);
  row.addResourceRef("c2", fileResourceRef);
  row.addResourceRef("c3", folderResourceRef);
}

void describeReportedFile(ResourceInventory& resource, const FileScanItem& fileScanItem) {
  InventoryEvent::describeFile(resource, fileScanItem.hashes);
  addRightsOf(resource, fileScanItem);
}

// The columns are shifted against a report row: the file is c1 here but c2 there, so the two rows
// cannot share their filling code.
void addDiscoveredResource(InventoryEvent& event, const std::filesystem::path& file,
                           int folderResourceRef, const FileScanItem& fileScanItem,
                           const ResourceType& typeId) {
  auto row = ownDataClass(event, FileInventoryDataClass::discoveredFileInventory()).addRow();
  row.element().setAttribute("c3", fileScanItem.file.name);
  row.element().setAttribute("c4", lastModifiedDateText(fileScanItem.file.lastModifiedDate));
  auto resource = fileResource(event, file, fileScanItem, typeId);
  row.addResourceRef("c1", resource.resourceRef());
  row.addResourceRef("c2", folderResourceRef);
  addRightsOf(resource, fileScanItem);
}

void addRights(ResourceInventory& resource, const std::vector<FileRight>& rights) {
  // Returns before the data class is looked up, so a file without rights does not touch it.
  if (rights.empty()) return;
  auto dataClass = resource.resourceData().dataClasses()[FileInventoryDataClass::fileRights()];
  for (const auto& right : rights) {
    auto row = dataClass.addRow();
    row.element().setAttribute("c1", right.name);
    row.element().setAttribute("c2", right.notGranted ? "1" : "0");
  }
}

std::string lastModifiedDateText(DatabaseDate date) {
  // Rounds down, also before 1970: 1.9 s becomes 1 and -0.5 s becomes -1, where cutting off the
  // fraction would give 0.
  const time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
  struct tm local {};
  if (!::localtime_r(&seconds, &local)) return {};
  // strftime's numeric fields are the same in every locale.
  std::array<char, 32> text{};
  // A four-digit year gives 19 characters, which fit in 32. A text that did not fit would give
  // length 0 and so an empty string.
  const auto length = std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text.data(), length);
}

}  // namespace zv::fileinventory::FileResources
