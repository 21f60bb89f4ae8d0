#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/config/identity/AgentIdentifier.h"
#include "base/config/util/Uuid.h"
#include "base/security/HashAlgorithmProvider.h"
#include "base/server/events/EventTransporter.h"
#include "base/server/events/InventoryEvent.h"
#include "base/server/events/XmlEvent.h"
#include "fileinventory/events/FileScanItem.h"
#include "fileinventory/events/PathKeys.h"
#include "platform/files/ScratchFile.h"

namespace zv::fileinventory {

// The report of one reporting specification, written out as it is built, so that a scan of any
// number of files holds none of it: its rows (in the agent's own resource) and its resources (a
// file's once per path, a folder's once per path, in the order first met) go to two scratch
// files, which the event's signing puts in place of two markers. The signed text is exactly that
// of the same report built in memory with FileResources, but for one case such an event cannot
// show: a file reported under a path already given a resource as a folder keeps that resource
// as it was written, without the file's rights.
class StreamedFileReport {
 public:
  // Scratch files in `scratchFolder`, which should be on the spool's file system.
  static std::expected<StreamedFileReport, std::error_code> make(
      const AgentIdentifier& agentId, const Uuid& specId,
      const std::filesystem::path& scratchFolder);

  StreamedFileReport(StreamedFileReport&&) = default;
  StreamedFileReport(const StreamedFileReport&) = delete;
  StreamedFileReport& operator=(const StreamedFileReport&) = delete;

  // The file's row, with its resource and its folder's when the report has none under their
  // paths yet.
  std::expected<void, std::error_code> addReport(
      const std::filesystem::path& file, const FileScanItem& item, const ResourceType& type,
      const HashAlgorithmProvider& hashAlgorithmProvider);
  std::size_t rows() const { return rows_; }

  // The event to send with parts() (EventTransporter): its body holds the markers.
  XmlEvent event(const Uuid& eventId, const Uuid& agentId, const Uuid& platformId,
                 const Uuid& targetId, const Uuid& policyId) const;
  std::vector<EventBodyPart> parts();

 private:
  StreamedFileReport(const AgentIdentifier& agentId, const Uuid& specId, platform::ScratchFile rows,
                     platform::ScratchFile resources);
  // The reference of the resource under the key, writing the one `make` gives when there is
  // none yet.
  template <typename Make>
  std::expected<int, std::error_code> resourceRef(const std::string& key, Make make);

  Uuid specId_;
  InventoryEvent body_;
  platform::ScratchFile rowsFile_;
  platform::ScratchFile resourcesFile_;
  std::size_t rows_ = 0;
  // The agent's own resource is the first.
  int nextRef_ = 2;
  std::unique_ptr<PathKeys> keys_ = std::make_unique<PathKeys>();
  std::unordered_map<PathKeys::Key, int, PathKeys::KeyHash> refs_;
};

}  // namespace zv::fileinventory
