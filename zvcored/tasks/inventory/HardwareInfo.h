#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zv::tasks {

// The hardware facts of one Mac inventory run.
struct HardwareInfo {
  std::string serialNumber;
  std::string product;  // the model identifier, such as MacBookPro18,3
  std::string modelName;
  std::string platformUUID;
  std::int32_t packages = 1;
  std::uint64_t memSize = 0;  // physical memory in bytes

  // Gathers every fact; fails, with the reason, when the serial number, the platform UUID or
  // the memory size cannot be read.
  static std::expected<HardwareInfo, std::string> make();

  // The platform device's product name, or nothing.
  static std::optional<std::string> appleSiliconProductName();
  // "MacBook Pro (14-inch, 2021)" is "MacBook Pro": the name before its last parenthesised part.
  static std::string modelNameFromProductName(std::string_view productName);
  // "MacBookPro18,3" is "MacBook Pro": the identifier before its first digit, spaced.
  static std::string modelNameFromIdentifier(std::string_view modelIdentifier);
};

}  // namespace zv::tasks
