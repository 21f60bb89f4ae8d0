#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "platform/system/MachineFacts.h"

namespace platform {

// Boot-volume reasons, one per step that can fail.
inline constexpr const char* kBootVolumeMountTableUnreadable = "Could not create DASession object.";
inline constexpr const char* kBootVolumeRootNotMounted =
    "Could not create DADisk object for root path \"/\".";

// Reads machine facts from the places Linux keeps them:
// - UUID: an id derived for this application from the DMI product UUID when that is present
//   and plausible, otherwise from the machine id; neither raw id is ever exposed. The DMI UUID
//   is root's only: other users' processes get the machine id's and are told so;
// - serial number: DMI only;
// - computer name: PRETTY_HOSTNAME of machine-info, else the hostname file, else the kernel's;
// - boot volume: the label of the file system at "/", else its device's base name;
// - product name: the device tree's model (NUL-terminated there already), else the DMI product
//   name with a NUL added.
class LinuxMachineFacts : public MachineFacts {
 public:
  using AppSpecificId = std::function<std::optional<std::array<std::uint8_t, 16>>()>;

  struct Sources {
    std::filesystem::path dmiFolder = "/sys/class/dmi/id";
    std::filesystem::path machineInfo = "/etc/machine-info";
    std::filesystem::path hostnameFile = "/etc/hostname";
    std::filesystem::path mountInfo = "/proc/self/mountinfo";
    std::filesystem::path deviceTreeModel = "/proc/device-tree/model";
    // The machine id turned into an id of this application (libsystemd by default).
    AppSpecificId appSpecificId;
    // The kernel's host name (gethostname by default).
    std::function<std::optional<std::string>()> kernelHostName;
    // A file system's label (libblkid by default).
    std::function<std::optional<std::string>(const std::string& device)> volumeLabel;
  };

  LinuxMachineFacts();
  explicit LinuxMachineFacts(Sources sources);

  std::optional<std::string> platformUUID() override;
  bool mayReadPlatformUUID() override;
  std::optional<std::string> serialNumber() override;
  std::optional<std::string> computerName() override;
  std::expected<std::string, std::string> bootVolumeName() override;
  std::optional<std::string> hostName() override;
  std::optional<std::string> productName() override;

 private:
  Sources sources_;
};

}  // namespace platform
