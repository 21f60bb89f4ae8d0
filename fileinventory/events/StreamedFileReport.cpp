/*
 * Builds a file report whose bulk lies on disk: addReport() appends new resources to one scratch
 * file and the row to another, while the body in memory holds little more than the filter and two
 * marker elements. References are handed out in order and remembered by path digest, so memory
 * grows by one small map entry per path. Once the files are added, event() gives the body and
 * parts() the writers for its markers; the two belong together.
 */
#include "fileinventory/events/StreamedFileReport.h"

#include "fileinventory/events/FileResources.h"

namespace zv::fileinventory {
namespace {

// The empty elements the parts replace: no name an event uses otherwise.
constexpr std::string_view kRowsMarker = "zvStreamedReportRows";
constexpr std::string_view kResourcesMarker = "zvStreamedReportResources";

}  // namespace

std::expected<StreamedFileReport, std::error_code> StreamedFileReport::make(
    const AgentIdentifier& agentId, const Uuid& specId,
    const std::filesystem::path& scratchFolder) {
  auto rows = platform::ScratchFile::make(scratchFolder);
  if (!rows) return std::unexpected(rows.error());
  auto resources = platform::ScratchFile::make(scratchFolder);
  if (!resources) return std::unexpected(resources.error());
  return StreamedFileReport(agentId, specId, std::move(*rows), std::move(*resources));
}

StreamedFileReport::StreamedFileReport(const AgentIdentifier& agentId, const Uuid& specId,
                                       platform::ScratchFile rows, platform::ScratchFile resources)
    : specId_(specId),
      body_(agentId),
      rowsFile_(std::move(rows)),
      resourcesFile_(std::move(resources)) {
  // Where an event built in memory would have its rows (after the filter) and its resources
  // (after the agent's own).
  FileResources::addReportFilter(body_, specId);
  FileResources::reportDataClass(body_).element().appendElement(kRowsMarker);
  body_.resources()->appendElement(kResourcesMarker);
}

template <typename Make>
std::expected<int, std::error_code> StreamedFileReport::resourceRef(const std::string& key,
                                                                    Make make) {
  // Tries to insert the next number and uses it up only if the key was new. For /a/x and then
  // /a/y, the folder /a gets 2, x gets 3, the folder is found again as 2, and y gets 4.
  const auto [found, added] = refs_.try_emplace(keys_->keyOf(key), nextRef_);
  if (!added) return found->second;
  const auto ref = nextRef_++;
  auto resource = make(ref);
  if (auto written = resourcesFile_.append(resource.element().serialize()); !written)
    return std::unexpected(written.error());
  return ref;
}

std::expected<void, std::error_code> StreamedFileReport::addReport(
    const std::filesystem::path& file, const FileScanItem& item, const ResourceType& type,
    const HashAlgorithmProvider& hashAlgorithmProvider) {
  // The folder comes before the file, so its resource is written first and gets the lower number
  // when both are new.
  const auto folderKey = FileResources::resourceKey(file.parent_path());
  const auto folderRef = resourceRef(folderKey, [&](int ref) {
    return FileResources::detachedFolderResource(ref, folderKey, hashAlgorithmProvider);
  });
  if (!folderRef) return std::unexpected(folderRef.error());
  const auto fileRef = resourceRef(FileResources::resourceKey(file), [&](int ref) {
    auto resource = InventoryEvent::detachedResource(ref, type, item.file.name);
    FileResources::describeReportedFile(resource, item);
    return resource;
  });
  if (!fileRef) return std::unexpected(fileRef.error());
  // This row belongs to no event; it exists only to be serialized into the scratch file.
  ResourceDataClassRow row(XmlElement::create("row"));
  FileResources::fillReportRow(row, specId_, item.file.name, *fileRef, *folderRef);
  if (auto written = rowsFile_.append(row.element().serialize()); !written)
    return std::unexpected(written.error());
  // Counted only after the append succeeded, so rows() never includes a row that failed to be
  // written.
  ++rows_;
  return {};
}

XmlEvent StreamedFileReport::event(const Uuid& eventId, const Uuid& agentId, const Uuid& platformId,
                                   const Uuid& targetId, const Uuid& policyId) const {
  return XmlEvent(eventId, agentId, platformId, targetId, policyId, body_.element());
}

std::vector<EventBodyPart> StreamedFileReport::parts() {
  // The writers capture this report by pointer, so it must stay alive and unmoved until the event
  // has been sent. Each name must equal that of the marker element it replaces.
  return {{std::string(kRowsMarker), [this](int fd) { return rowsFile_.copyTo(fd); }},
          {std::string(kResourcesMarker), [this](int fd) { return resourcesFile_.copyTo(fd); }}};
}

}  // namespace zv::fileinventory
