#pragma once

#include <asio/thread_pool.hpp>
#include <functional>
#include <memory>

#include "base/config/xpc/FileInventoryXPCProtocol.h"
#include "fileinventory/daemon/FileInventoryServices.h"
#include "platform/log/Logger.h"

namespace zv::fileinventory {

// The object the daemon exports to the agent's root daemons. The version is answered at once;
// every other request becomes a task on the daemon's workers and returns to the caller as soon
// as it is queued, so requests of any kind run side by side and the caller learns nothing of
// their outcome.
class FileInventoryXPCInterface final : public FileInventoryXPCProtocol {
 public:
  static constexpr std::size_t kWorkers = 4;
  // Runs resource discovery for a policy, or nothing where this build has none.
  using ResourceDiscovery = std::function<void(const FileInventoryServices&, Uuid policyId)>;

  FileInventoryXPCInterface(std::shared_ptr<const FileInventoryServices> services,
                            ResourceDiscovery resourceDiscovery = nullptr);
  ~FileInventoryXPCInterface() override;

  void reportVersion(platform::XpcReply<std::string> reply) override;
  void fileLocationInventory(Uuid policyId, std::vector<std::string> fileSpecifications) override;
  void fileScanInventory(Uuid policyId, std::vector<std::string> fileSpecifications,
                         std::vector<std::string> reportingSpecifications) override;
  void invokeResourceDiscovery(Uuid policyId) override;
  void ensureFileHashExistsInDatabase(platform::XpcData encodedFileEvents) override;

 private:
  void launch(std::function<void()> task);

  std::shared_ptr<const FileInventoryServices> services_;
  ResourceDiscovery resourceDiscovery_;
  platform::Logger logger_;
  asio::thread_pool workers_{kWorkers};
};

}  // namespace zv::fileinventory
