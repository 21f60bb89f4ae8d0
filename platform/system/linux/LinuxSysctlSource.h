#pragma once

#include <filesystem>

#include "platform/system/SysctlSource.h"
#include "platform/system/linux/OperatingSystemFiles.h"

namespace platform {

// Reads the named values from the places Linux keeps them:
// - kern.ostype and kern.osrelease: the kernel's own files ("Linux", "6.1.0-18-amd64");
// - kern.osproductversion: os-release's VERSION_ID (empty on rolling releases);
// - hw.memsize: MemTotal of /proc/meminfo in bytes (unsigned 64-bit);
// - hw.packages: the distinct physical package ids of the processors (signed 32-bit);
// - hw.product: the DMI product name.
class LinuxSysctlSource : public SysctlSource {
 public:
  struct Sources {
    OperatingSystemFiles system;
    std::filesystem::path memInfo = "/proc/meminfo";
    std::filesystem::path cpuFolder = "/sys/devices/system/cpu";
    std::filesystem::path dmiFolder = "/sys/class/dmi/id";
  };

  LinuxSysctlSource() = default;
  explicit LinuxSysctlSource(Sources sources) : sources_(std::move(sources)) {}

  std::expected<KeyPath, int> keys(std::string_view name) override;
  std::expected<std::string, int> value(std::span<const std::int32_t> keys) override;

 private:
  std::expected<std::string, int> kernelString(const char* file) const;
  std::expected<std::string, int> productVersion() const;
  std::expected<std::string, int> memorySize() const;
  std::expected<std::string, int> packages() const;
  std::expected<std::string, int> product() const;

  Sources sources_;
};

}  // namespace platform
