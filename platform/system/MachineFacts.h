#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// The machine's own identity and names, as the hardware registry, the disk layer and the
// system configuration store give them on the original platform.
class MachineFacts {
 public:
  virtual ~MachineFacts() = default;

  // The machine's UUID in canonical text. Never all zeros.
  virtual std::optional<std::string> platformUUID() = 0;
  // False when the machine has a UUID of its own that this process may not read (on Linux the
  // firmware's is root's only): platformUUID() then gives a stand-in that root programs do not
  // share, and what the core daemon recorded for everyone is the better source.
  virtual bool mayReadPlatformUUID() { return true; }
  virtual std::optional<std::string> serialNumber() = 0;
  // The user-visible computer name.
  virtual std::optional<std::string> computerName() = 0;
  // The name of the volume mounted at "/"; the error is a reason text.
  virtual std::expected<std::string, std::string> bootVolumeName() = 0;
  // The kernel's host name; empty when unset.
  virtual std::optional<std::string> hostName() = 0;
  // The platform device's "product-name" property as its bytes, NUL-terminated as the hardware
  // registry holds it ("MacBook Pro (14-inch, 2021)" and a NUL); nothing without one.
  virtual std::optional<std::string> productName() = 0;
};

// The backend in use: the Linux one unless a test installed another.
MachineFacts& machineFacts();
void setMachineFactsForTesting(std::shared_ptr<MachineFacts> facts);

}  // namespace platform
