/*
 * Answers for the platform UUID and the serial number from the machine facts, turning an absent
 * value into an Error that names where it was looked for.
 */
#include "base/config/identity/IOKitRegistry.h"

#include "base/config/identity/MachineIdentityRecord.h"
#include "platform/system/MachineFacts.h"

namespace zv::IOKitRegistry {

std::string Error::description() const { return "Failed to read " + property + "."; }

std::expected<std::string, Error> platformUUID() {
  auto& facts = platform::machineFacts();
  // What this process could derive would differ from what root programs use.
  if (!facts.mayReadPlatformUUID()) {
    // A missing record and a refused one are treated alike: both fall through to what this process
    // can derive itself.
    if (auto recorded = MachineIdentityRecord::read(); recorded && *recorded)
      return (*recorded)->agentIdentifier.uuidString();
  }
  auto value = facts.platformUUID();
  if (!value) return std::unexpected(Error{kPlatformUUIDKey});
  return *value;
}

std::expected<std::string, Error> serialNumber() {
  auto value = platform::machineFacts().serialNumber();
  if (!value) return std::unexpected(Error{kSerialNumberKey});
  return *value;
}

}  // namespace zv::IOKitRegistry
