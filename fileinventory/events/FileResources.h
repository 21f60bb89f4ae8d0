#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/security/HashAlgorithmProvider.h"
#include "base/server/events/InventoryEvent.h"
#include "fileinventory/events/FileScanItem.h"

// The shape of a reported file in any inventory event of the daemon: a resource of its own,
// found by its path and carrying its hashes (and rights, when the caller read them); a resource
// for its folder, found by the folder's path and carrying digests of that path; and a row of the
// agent's own resource tying the two together. A resource already in the event under a path is
// reused as it is, whichever kind added it.
namespace zv::fileinventory::FileResources {

// The folder's resource, added when the event has none under its path yet.
int folderResourceRef(InventoryEvent& event, const std::filesystem::path& folder,
                      const HashAlgorithmProvider& hashAlgorithmProvider);
// The same resource standing in no event, with the reference given.
ResourceInventory detachedFolderResource(int ref, const std::string& key,
                                         const HashAlgorithmProvider& hashAlgorithmProvider);
// Says which reporting specification the event answers: "FilterGuid='<id>'".
void addReportFilter(InventoryEvent& event, const Uuid& specId);
// The data class of the agent's own resource that holds the report rows.
ResourceDataClass reportDataClass(InventoryEvent& event);
// A report row: c1 the reporting filter item, c2 the file, c3 the folder, c4 the name.
void addReport(InventoryEvent& event, const std::filesystem::path& file, const Uuid& specId,
               int folderResourceRef, const FileScanItem& fileScanItem,
               const ResourceType& resourceType);
// The columns of a report row, into a row made elsewhere.
void fillReportRow(ResourceDataClassRow& row, const Uuid& specId, const std::string& name,
                   int fileResourceRef, int folderResourceRef);
// A reported file's resource when it is new: its name, type, hashes and rights.
void describeReportedFile(ResourceInventory& resource, const FileScanItem& fileScanItem);
// A discovered-file row: c1 the file, c2 the folder, c3 the name, c4 the last write time.
void addDiscoveredResource(InventoryEvent& event, const std::filesystem::path& file,
                           int folderResourceRef, const FileScanItem& fileScanItem,
                           const ResourceType& typeId);
// One rights row per right, in order: c1 the name, c2 "1" when it was not granted, else "0".
void addRights(ResourceInventory& resource, const std::vector<FileRight>& rights);

// A last write time as "yyyy-MM-dd HH:mm:ss" in the Gregorian calendar and the local time zone,
// whatever the process's locale.
std::string lastModifiedDateText(DatabaseDate date);

// The key of a path in the event: its standard form, without a trailing "/".
std::string resourceKey(const std::filesystem::path& path);

}  // namespace zv::fileinventory::FileResources
