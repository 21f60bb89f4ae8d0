#pragma once

#include <expected>
#include <string>

namespace zv {

// Reads of the machine's hardware identity: its UUID and serial number. Linux has no hardware
// registry; they come from the firmware's DMI tables (and, for the UUID, the machine id).
namespace IOKitRegistry {

struct Error {
  // createPropertyFailed(property:): what could not be read, as Linux names it.
  std::string property;
  std::string description() const;
};

inline constexpr const char* kPlatformUUIDKey =
    "the DMI product UUID (/sys/class/dmi/id/product_uuid) or the machine id (/etc/machine-id)";
inline constexpr const char* kSerialNumberKey =
    "the DMI product serial number (/sys/class/dmi/id/product_serial)";

// A process that may not read the machine's own UUID takes the one the core daemon recorded
// (MachineIdentityRecord) while there is one.
std::expected<std::string, Error> platformUUID();
std::expected<std::string, Error> serialNumber();

}  // namespace IOKitRegistry
}  // namespace zv
