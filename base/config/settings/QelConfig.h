#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/config/util/Uuid.h"
#include "platform/plist/PropertyList.h"

namespace zv {

// The settings of earlier agents, "qel-config.plist" (XML or binary property list, snake-case
// keys). Read once, when a machine without an agent configuration file is migrated.
struct QelConfig {
  std::optional<std::string> baseUrl;
  std::optional<Uuid> agentId;
  std::optional<std::chrono::system_clock::time_point> lastUpdated;
  std::vector<Uuid> enabledPolicies;
  std::optional<Uuid> serverId;
  std::optional<std::string> clientItemsDb;

  // The whole file or an error: one bad member rejects it.
  static std::expected<QelConfig, std::string> load(const std::string& path);
  static std::expected<QelConfig, std::string> decode(const platform::PlistValue& root);
  platform::PlistValue encode() const;

  // Prints the installed file's contents, or the reason it cannot be read.
  static void printDescription(std::ostream& out);
};

}  // namespace zv
