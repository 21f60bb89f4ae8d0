#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/config/xpc/UuidXpcCoder.h"
#include "base/config/xpc/VersionReporting.h"
#include "platform/xpc/XpcCoder.h"
#include "platform/xpc/XpcInterface.h"

namespace zv {

// The file inventory daemon's service. The core daemon's commands start inventories on it;
// the event processing daemon hands it the files it met, so that each has its hashes and
// rights in the file hash database. Nothing comes back from any of them: each starts work that
// the daemon reports on its own. Only the version is answered.
class FileInventoryXPCProtocol : public VersionReporting {
 public:
  static constexpr std::string_view kXpcProtocolName = "FileInventoryXPCProtocol";
  template <typename Methods>
  static void describeXpc(Methods& methods) {
    methods.template extends<VersionReporting>();
    methods.method("fileLocationInventoryWithPolicyId:fileSpecifications:",
                   &FileInventoryXPCProtocol::fileLocationInventory);
    methods.method("fileScanInventoryWithPolicyId:fileSpecifications:reportingSpecifications:",
                   &FileInventoryXPCProtocol::fileScanInventory);
    methods.method("invokeResourceDiscoveryWithPolicyId:",
                   &FileInventoryXPCProtocol::invokeResourceDiscovery);
    methods.method("ensureFileHashExistsInDatabaseWithEncodedFileEvents:",
                   &FileInventoryXPCProtocol::ensureFileHashExistsInDatabase);
  }

  // The locations of the files that the file-specification client items' XML documents name.
  virtual void fileLocationInventory(Uuid policyId,
                                     std::vector<std::string> fileSpecifications) = 0;
  // A scan of the mounted fixed volumes against the file specifications, reporting what the
  // reporting specifications ask for.
  virtual void fileScanInventory(Uuid policyId, std::vector<std::string> fileSpecifications,
                                 std::vector<std::string> reportingSpecifications) = 0;
  // Resource discovery against the server's discoverable resources.
  virtual void invokeResourceDiscovery(Uuid policyId) = 0;
  // The UTF-8 JSON text of an array of file events (FileEvent::payload).
  virtual void ensureFileHashExistsInDatabase(platform::XpcData encodedFileEvents) = 0;
};

}  // namespace zv
