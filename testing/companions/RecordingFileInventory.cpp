#include "testing/companions/RecordingFileInventory.h"

namespace companions {

void RecordingFileInventory::fileLocationInventory(zv::Uuid policyId,
                                                   std::vector<std::string> fileSpecifications) {
  // The values follow the field order of FileInventoryCall, so reordering that struct means
  // changing each of these lists.
  record({"fileLocationInventoryWithPolicyId:fileSpecifications:",
          policyId,
          std::move(fileSpecifications),
          {},
          {}});
}

void RecordingFileInventory::fileScanInventory(zv::Uuid policyId,
                                               std::vector<std::string> fileSpecifications,
                                               std::vector<std::string> reportingSpecifications) {
  record({"fileScanInventoryWithPolicyId:fileSpecifications:reportingSpecifications:",
          policyId,
          std::move(fileSpecifications),
          std::move(reportingSpecifications),
          {}});
}

void RecordingFileInventory::invokeResourceDiscovery(zv::Uuid policyId) {
  record({"invokeResourceDiscoveryWithPolicyId:", policyId, {}, {}, {}});
}

void RecordingFileInventory::ensureFileHashExistsInDatabase(platform::XpcData encodedFileEvents) {
  // The payload is copied byte for byte into a string, so tests can compare it directly.
  record({"ensureFileHashExistsInDatabaseWithEncodedFileEvents:",
          zv::Uuid::zero(),
          {},
          {},
          std::string(encodedFileEvents.begin(), encodedFileEvents.end())});
}

// The wait counts recorded messages of every kind, and the filter runs afterwards: two messages of
// which one is a discovery satisfy a count of 2 and return one payload. On a timeout the payloads
// that did arrive are returned.
std::vector<std::string> RecordingFileInventory::waitForFileEvents(
    std::size_t count, std::chrono::milliseconds timeout) const {
  std::vector<std::string> payloads;
  for (const auto& call : waitFor(count, timeout))
    if (call.operation == "ensureFileHashExistsInDatabaseWithEncodedFileEvents:")
      payloads.push_back(call.encodedFileEvents);
  return payloads;
}

}  // namespace companions
