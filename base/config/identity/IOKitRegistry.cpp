#include "base/config/identity/IOKitRegistry.h"

#include "platform/system/MachineFacts.h"

namespace zv::IOKitRegistry {

std::string Error::description() const {
  return "Failed to get property \"" + property + "\" from the IORegistry.";
}

std::expected<std::string, Error> platformUUID() {
  auto value = platform::machineFacts().platformUUID();
  if (!value) return std::unexpected(Error{kPlatformUUIDKey});
  return *value;
}

std::expected<std::string, Error> serialNumber() {
  auto value = platform::machineFacts().serialNumber();
  if (!value) return std::unexpected(Error{kSerialNumberKey});
  return *value;
}

}  // namespace zv::IOKitRegistry
