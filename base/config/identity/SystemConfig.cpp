/*
 * Gathers the names a machine goes by into one SystemConfig. The values a caller gives win, and
 * the rest come from the machine facts and the directory's search path. A missing boot volume or
 * computer name ends the work with an error, while the host name has a fallback and the domain may
 * stay absent. The text handling sits in two free functions that need neither source.
 */
#include "base/config/identity/SystemConfig.h"

#include <vector>

#include "base/config/log/LogCategories.h"
#include "platform/directory/Directory.h"
#include "platform/system/MachineFacts.h"

namespace zv {
namespace {
const platform::Logger& systemConfigLogger() {
  static const platform::Logger instance = commonLogger(LogCategory::systemConfig);
  return instance;
}
}  // namespace

std::string SystemConfigError::description() const {
  switch (kind) {
    case Kind::bootVolumeNameUnavailable:
      return "Unable to get the name of the boot volume: " + reason;
    case Kind::computerNameUnavailable:
      return "Unable to get the computer name.";
    case Kind::hostnameUnavailable:
      return "Unable to get hostname (possibly unset).";
  }
  // The switch covers every Kind, so only a value outside the enumeration gets here.
  return {};
}

std::expected<SystemConfig, SystemConfigError> SystemConfig::make(
    std::optional<std::string> bootVolume, std::optional<std::string> computerName,
    std::optional<std::string> domainName, std::optional<std::string> hostname) {
  SystemConfig config;
  if (!bootVolume) {
    // The class name is needed: the parameter of the same name hides the function.
    auto found = SystemConfig::bootVolume();
    if (!found) return std::unexpected(found.error());
    bootVolume = *found;
  }
  if (!computerName) {
    auto found = SystemConfig::computerName();
    if (!found) return std::unexpected(found.error());
    computerName = *found;
  }
  config.bootVolume_ = *bootVolume;
  config.computerName_ = *computerName;
  // A name looked up here is cut to its first label, while a given one is stored untouched, domain
  // included.
  config.hostname_ = hostname ? *hostname : getHostname(true);
  config.domainName_ = domainName ? domainName : SystemConfig::domainName();
  return config;
}

std::expected<std::string, SystemConfigError> SystemConfig::computerName() {
  auto name = platform::machineFacts().computerName();
  if (!name)
    return std::unexpected(SystemConfigError{SystemConfigError::Kind::computerNameUnavailable, {}});
  return *name;
}

std::expected<std::string, SystemConfigError> SystemConfig::bootVolume() {
  auto name = platform::machineFacts().bootVolumeName();
  if (!name)
    return std::unexpected(
        SystemConfigError{SystemConfigError::Kind::bootVolumeNameUnavailable, name.error()});
  return *name;
}

std::string SystemConfig::getHostname(bool trimmingDomain) {
  auto name = platform::machineFacts().hostName();
  // An empty name counts as unset.
  if (!name || name->empty()) return trimmingDomain ? "localhost" : "localhost.localdomain";
  return trimmingDomain ? trimHostDomain(*name) : *name;
}

std::string trimHostDomain(const std::string& name) {
  size_t start = name.find_first_not_of('.');
  if (start == std::string::npos) return name;
  // For "..mac.example.com" the start is 2 and the next dot is at 5, so three characters, "mac",
  // remain. Without a later dot the count is huge and substr stops at the end of the name.
  return name.substr(start, name.find('.', start) - start);
}

std::optional<std::string> domainFromSearchPath(const std::vector<std::string>& entries) {
  constexpr std::string_view prefix = "/Active Directory/";
  for (const auto& entry : entries) {
    if (!entry.starts_with(prefix)) continue;
    const auto rest = entry.substr(prefix.size());
    const auto slash = rest.find('/');
    // "/Active Directory/CORP/All Domains" leaves "CORP/All Domains" and gives "CORP". An entry
    // with no slash after the domain is passed over and the search goes on.
    if (slash != std::string::npos) return rest.substr(0, slash);
  }
  return std::nullopt;
}

// A failure to open the node or read its path is logged; a path that names no domain is not. All
// three give an absent value.
std::optional<std::string> SystemConfig::domainName() {
  auto node = platform::directoryService().openNode(platform::kSearchNode);
  if (!node) {
    systemConfigLogger().error("Error while searching OD for domain name: {}",
                               node.error().description);
    return std::nullopt;
  }
  auto path = (*node)->searchPath();
  if (!path) {
    systemConfigLogger().error("Error while searching OD for domain name: {}",
                               path.error().description);
    return std::nullopt;
  }
  return domainFromSearchPath(*path);
}

}  // namespace zv
