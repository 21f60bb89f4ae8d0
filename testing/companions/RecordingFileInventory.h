#pragma once

#include <string>
#include <vector>

#include "base/config/xpc/FileInventoryXPCProtocol.h"
#include "testing/companions/CompanionAnswer.h"

namespace companions {

// One message the file inventory daemon's stand-in received.
struct FileInventoryCall {
  std::string operation;  // the wire name
  zv::Uuid policyId;      // zero for the file events
  std::vector<std::string> fileSpecifications;
  std::vector<std::string> reportingSpecifications;
  std::string encodedFileEvents;

  friend bool operator==(const FileInventoryCall&, const FileInventoryCall&) = default;
};

// The file inventory daemon as tests serve it: records every message. Only the version, which
// is not recorded, has a reply.
class RecordingFileInventory : public zv::FileInventoryXPCProtocol,
                               public CallRecorder<FileInventoryCall> {
 public:
  static constexpr const char* kVersion = "0.0.0";

  void reportVersion(platform::XpcReply<std::string> reply) override { reply(kVersion); }
  void fileLocationInventory(zv::Uuid policyId,
                             std::vector<std::string> fileSpecifications) override;
  void fileScanInventory(zv::Uuid policyId, std::vector<std::string> fileSpecifications,
                         std::vector<std::string> reportingSpecifications) override;
  void invokeResourceDiscovery(zv::Uuid policyId) override;
  void ensureFileHashExistsInDatabase(platform::XpcData encodedFileEvents) override;

  // The payloads of the file events received, in order, once at least `count` came.
  std::vector<std::string> waitForFileEvents(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
};

}  // namespace companions
