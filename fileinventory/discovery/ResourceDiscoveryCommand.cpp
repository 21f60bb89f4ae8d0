/*
 * Carries discovery jobs from the server's list to events: run() fetches the jobs, picks a
 * discoverer by id, hands it an XML element built from the job and turns the XML text that comes
 * back into an event. A step that yields nothing skips that job and the loop goes on with the
 * next, so one unusable job does not hold up the others. The services are held by reference and
 * must outlive the command.
 */
#include "fileinventory/discovery/ResourceDiscoveryCommand.h"

#include "base/config/names/DataLoadingType.h"
#include "base/server/events/XmlEvent.h"
#include "base/xml/XmlTree.h"
#include "fileinventory/FileInventoryLog.h"
#include "fileinventory/discovery/FileResourceDiscoverer.h"
#include "fileinventory/discovery/ResourceDiscovererType.h"

namespace zv::fileinventory {

ResourceDiscoveryCommand::ResourceDiscoveryCommand(const FileInventoryServices& services,
                                                   Uuid policyId)
    : logger_(fileInventoryLogger(LogCategory::resourceDiscovery)),
      services_(services),
      policyId_(policyId) {}

void ResourceDiscoveryCommand::run() {
  for (const auto& job : getDiscoverableResourcesContracts()) {
    const auto discoverer = makeResourceDiscoverer(job);
    if (!discoverer) continue;
    const auto xml = discoverer->buildDiscoveryXml(makeDiscovererXml(job));
    if (!xml) continue;
    sendDiscoveryEvent(*xml);
  }
}

std::vector<DiscoverableResources> ResourceDiscoveryCommand::getDiscoverableResourcesContracts()
    const {
  // Shared by both failures below, which are logged and become an empty list, so run() has nothing
  // to loop over. A missing clientRequestMaker gives the same empty list without a log line.
  const auto failed = [&](const ServerCallError& error) {
    logger_.error("Error creating file inventory agent client request: {}", error.description());
    return std::vector<DiscoverableResources>{};
  };
  if (!services_.clientRequestMaker) return {};
  auto client = services_.clientRequestMaker();
  if (!client) return failed(client.error());
  auto jobs = (*client)->getDiscoverableResources();
  if (!jobs) return failed(jobs.error());
  return std::move(*jobs);
}

std::unique_ptr<ResourceDiscoverer> ResourceDiscoveryCommand::makeResourceDiscoverer(
    const DiscoverableResources& job) const {
  // The agent-side id decides here, not resourceDiscoveryId(), which identifies the job and only
  // travels on into the element.
  if (job.agentResourceDiscoveryId() != ResourceDiscovererType::file().rawValue) {
    logger_.error("Unsupported resource discoverer ID {}",
                  job.agentResourceDiscoveryId().uuidString());
    return nullptr;
  }
  return std::make_unique<FileResourceDiscoverer>(services_.configuration, *services_.database,
                                                  services_.hashAlgorithmProvider,
                                                  FileResourceDiscoverer::allInventors());
}

XmlElement ResourceDiscoveryCommand::makeDiscovererXml(const DiscoverableResources& job) {
  auto element = XmlElement::create("resourceDiscoverer");
  element.setAttribute("guid", job.resourceDiscoveryId().guidString());
  element.setAttribute("clientTypeGuid", job.agentResourceDiscoveryId().guidString());
  for (const auto& resource : job.resources()) {
    auto document = resource.discoveryElement();
    if (!document) continue;
    // The resource's own tree is local to this step, so its root is copied into the element that
    // outlives it.
    if (const auto root = XmlElement::rootOf(XmlTree::adopt(std::move(*document))))
      element.appendCopy(*root);
  }
  return element;
}

void ResourceDiscoveryCommand::sendDiscoveryEvent(const std::string& xml) const {
  auto document = XmlDocument::parse(xml);
  if (!document) {
    logger_.error("Error parsing event XML: {}", document.error().description());
    return;
  }
  auto root = XmlElement::rootOf(XmlTree::adopt(std::move(*document)));
  // The moved element picks the other overload, so this is not a recursive call.
  if (root) sendDiscoveryEvent(std::move(*root));
}

void ResourceDiscoveryCommand::sendDiscoveryEvent(XmlElement element) const {
  // The id is dereferenced when the event is built, so the method must return here without one.
  const auto platformId = services_.configuration.platformId();
  if (!platformId) return;
  services_.eventTransport()->send(XmlEvent(Uuid::random(), services_.configuration.agentId(),
                                            *platformId, DataLoadingType::resourceDiscovery(),
                                            policyId_, std::move(element)));
}

}  // namespace zv::fileinventory
