#pragma once

#include <memory>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/server/events/EventTransporter.h"
#include "base/server/records/DiscoverableResources.h"
#include "base/xml/XmlElement.h"
#include "fileinventory/daemon/FileInventoryServices.h"
#include "fileinventory/discovery/ResourceDiscoverer.h"
#include "platform/log/Logger.h"

namespace zv::fileinventory {

// One resource discovery request: asks the management server for its discovery jobs and answers
// them one after another, each with at most one signed event spooled for the resource-discovery
// target under the request's policy id. A job names its agent-side discoverer; one of another
// kind than files is logged and skipped. Its element carries the job's "guid" and the
// discoverer's "clientTypeGuid" as braced upper-case GUIDs and the wanted resources' parsed
// XML (a resource that does not parse is left out). Without a platform id the discovery still
// runs (stale hashes are refreshed) but no event is made. Nothing is kept between requests, and
// nothing it meets ends the daemon.
class ResourceDiscoveryCommand {
 public:
  ResourceDiscoveryCommand(const FileInventoryServices& services, Uuid policyId);

  void run();

  // The element handed to the discoverer of a job.
  static XmlElement makeDiscovererXml(const DiscoverableResources& job);

 private:
  std::vector<DiscoverableResources> getDiscoverableResourcesContracts() const;
  std::unique_ptr<ResourceDiscoverer> makeResourceDiscoverer(
      const DiscoverableResources& job) const;
  void sendDiscoveryEvent(const std::string& xml) const;
  void sendDiscoveryEvent(XmlElement element) const;

  platform::Logger logger_;
  const FileInventoryServices& services_;
  Uuid policyId_;
};

}  // namespace zv::fileinventory
