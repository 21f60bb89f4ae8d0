#pragma once

#include <expected>
#include <string>

namespace zv {

// Reads of the machine's hardware registry: its UUID and serial number.
namespace IOKitRegistry {

struct Error {
  // createPropertyFailed(property:)
  std::string property;
  std::string description() const;
};

inline constexpr const char* kPlatformUUIDKey = "IOPlatformUUID";
inline constexpr const char* kSerialNumberKey = "IOPlatformSerialNumber";

// A process that may not read the machine's own UUID takes the one the core daemon recorded
// (MachineIdentityRecord) while there is one.
std::expected<std::string, Error> platformUUID();
std::expected<std::string, Error> serialNumber();

}  // namespace IOKitRegistry
}  // namespace zv
