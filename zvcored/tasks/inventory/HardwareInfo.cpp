/*
 * Gathers the hardware facts in sequence and stops at the first required one that cannot be read,
 * so a caller gets either a whole set or a reason. The product identifier is read before the model
 * name because it is the fallback: the name comes from the platform's product name when there is
 * one and from the identifier otherwise.
 */
#include "zvcored/tasks/inventory/HardwareInfo.h"

#include <array>
#include <regex>

#include "base/config/identity/IOKitRegistry.h"
#include "base/config/util/Utf8.h"
#include "platform/system/MachineFacts.h"
#include "zvcored/tasks/inventory/Sysctl.h"

namespace zv::tasks {
namespace {

constexpr std::string_view kVirtualMachine = "Apple Virtual Machine";

}  // namespace

std::expected<HardwareInfo, std::string> HardwareInfo::make() {
  HardwareInfo info;
  auto serial = IOKitRegistry::serialNumber();
  if (!serial) return std::unexpected(serial.error().description());
  info.serialNumber = std::move(*serial);
  auto uuid = IOKitRegistry::platformUUID();
  if (!uuid) return std::unexpected(uuid.error().description());
  info.platformUUID = std::move(*uuid);
  info.packages = Sysctl::packages();
  // This read has no failure to pass on: its default "Mac0,0" would give the model name "Mac"
  // through modelNameFromIdentifier.
  info.product = Sysctl::product();
  // Reads that cannot fail on the original platform fail the hardware group alone here.
  const auto memory = Sysctl::value<std::uint64_t>(Sysctl::kMemSize);
  if (!memory) return std::unexpected(memory.error().description());
  info.memSize = *memory;
  const auto productName = appleSiliconProductName();
  info.modelName =
      productName ? modelNameFromProductName(*productName) : modelNameFromIdentifier(info.product);
  return info;
}

std::optional<std::string> HardwareInfo::appleSiliconProductName() {
  auto property = platform::machineFacts().productName();
  if (!property) return std::nullopt;
  // The property ends in a NUL.
  if (!property->empty()) property->pop_back();
  return wellFormedUtf8(*property);
}

std::string HardwareInfo::modelNameFromProductName(std::string_view productName) {
  // The first group is greedy, so only the last parenthesised part is cut: "A (b) (c)" gives "A
  // (b)".
  static const std::regex parenthesisedEnd(R"((.*) \(.*\))");
  std::match_results<std::string_view::const_iterator> match;
  if (std::regex_match(productName.begin(), productName.end(), match, parenthesisedEnd))
    return match[1].str();
  // Drops whatever follows the prefix, such as a trailing number.
  if (productName.starts_with(kVirtualMachine)) return std::string(kVirtualMachine);
  return std::string(productName);
}

std::string HardwareInfo::modelNameFromIdentifier(std::string_view modelIdentifier) {
  // Without a digit this is npos, and substr then keeps the whole identifier.
  const auto digit = modelIdentifier.find_first_of("0123456789");
  const auto base = modelIdentifier.substr(0, digit);
  // "Macmini9,1" has the base "Macmini" and becomes "Mac mini"; "MacBook10,1" matches no suffix
  // and falls through to plain "MacBook".
  for (const std::string_view suffix : std::array<std::string_view, 3>{"Pro", "Air", "mini"}) {
    if (base.ends_with(suffix))
      return std::string(base.substr(0, base.size() - suffix.size())) + " " + std::string(suffix);
  }
  if (base == "Mac" && modelIdentifier.starts_with("Mac13")) return "Mac Studio";
  if (base == "VMware") return "Apple device";
  if (base == "VirtualMac" || base == "Parallels") return std::string(kVirtualMachine);
  return std::string(base);
}

}  // namespace zv::tasks
