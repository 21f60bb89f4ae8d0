/*
 * Takes the daemon's requests and runs the long ones on a shared thread pool. Each handler logs
 * the call, moves its arguments into a task and hands that to `launch`, so the task owns its data
 * after the handler has returned. Tasks may launch further tasks, as the hash update does for
 * rights reports, and the destructor waits for all of them.
 */
#include "fileinventory/service/FileInventoryXPCInterface.h"

#include <malloc.h>

#include <asio/post.hpp>

#include "base/config/names/AppInfo.h"
#include "base/config/names/Constants.h"
#include "fileinventory/FileInventoryLog.h"
#include "fileinventory/commands/FileLocationInventoryCommand.h"
#include "fileinventory/commands/FileScanInventoryCommand.h"
#include "fileinventory/service/DatabaseUpdater.h"

namespace zv::fileinventory {

FileInventoryXPCInterface::FileInventoryXPCInterface(
    std::shared_ptr<const FileInventoryServices> services, ResourceDiscovery resourceDiscovery)
    : services_(std::move(services)),
      resourceDiscovery_(std::move(resourceDiscovery)),
      logger_(fileInventoryLogger(LogCategory::xpcInterface)) {}

// Joining here lets queued tasks, and those they launch, finish while the members they use still
// exist. Left to its own destructor, the pool would be stopped first and drop tasks not yet begun.
FileInventoryXPCInterface::~FileInventoryXPCInterface() { workers_.join(); }

void FileInventoryXPCInterface::launch(std::function<void()> task) {
  asio::post(workers_, [task = std::move(task)] {
    task();
    // A scan's event and working sets go back to the system now, not when this worker thread
    // happens to run the next large request.
    ::malloc_trim(0);
  });
}

void FileInventoryXPCInterface::reportVersion(platform::XpcReply<std::string> reply) {
  const auto version = AppInfo().version();
  logger_.info("{} version = {}", Constants::ZVFileInventory::shortDaemonName, version);
  reply(version);
}

void FileInventoryXPCInterface::fileLocationInventory(Uuid policyId,
                                                      std::vector<std::string> fileSpecifications) {
  logger_.info("FileLocationInventory invoked with {} file specifications",
               fileSpecifications.size());
  // The sizes are logged above because the list is moved away here. The copied shared pointer
  // keeps the services alive for as long as the task runs.
  launch([services = services_, policyId, specifications = std::move(fileSpecifications)] {
    FileLocationInventoryCommand(*services, policyId).run(specifications);
  });
}

void FileInventoryXPCInterface::fileScanInventory(
    Uuid policyId, std::vector<std::string> fileSpecifications,
    std::vector<std::string> reportingSpecifications) {
  logger_.info(
      "FileLocationInventory invoked with {} file specifications, {} reporting specifications",
      fileSpecifications.size(), reportingSpecifications.size());
  launch([services = services_, policyId, files = std::move(fileSpecifications),
          reports = std::move(reportingSpecifications)] {
    FileScanInventoryCommand(*services, policyId).run(files, reports);
  });
}

void FileInventoryXPCInterface::invokeResourceDiscovery(Uuid policyId) {
  logger_.info("ResourceDiscovery invoked");
  // Tested before queueing, since calling an empty `std::function` throws.
  if (!resourceDiscovery_) {
    logger_.error("Resource discovery is not part of this build; nothing is discovered.");
    return;
  }
  launch([services = services_, discovery = resourceDiscovery_, policyId] {
    discovery(*services, policyId);
  });
}

void FileInventoryXPCInterface::ensureFileHashExistsInDatabase(
    platform::XpcData encodedFileEvents) {
  // `this` is captured because reports go back through `launch`; the join in the destructor keeps
  // it valid.
  launch([this, services = services_, data = std::move(encodedFileEvents)] {
    // The updater lives only as long as this task and does not wait for the reports it launches,
    // so they cannot block each other even when all workers are busy.
    const DatabaseUpdater updater(
        *services, [this](std::function<void()> report) { launch(std::move(report)); });
    // The view points into `data`, which the task owns until it ends.
    updater.ensureFileHashExists(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  });
}

}  // namespace zv::fileinventory
