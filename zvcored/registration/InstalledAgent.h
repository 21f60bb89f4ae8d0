#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/contracts/model/JsonDecoding.h"
#include "platform/plist/PropertyList.h"

namespace zv {

// One installed agent component as the registration reports it.
struct InstalledAgent {
  std::string agentName;
  std::string agentQualifiedName;  // the bundle identifier
  std::string version;             // the short version string

  // The agent data-contract namespace followed by ":InstalledAgent"; written, never read.
  static const std::string& typeNamespace();
  const std::string& dataContractNamespace() const { return typeNamespace(); }

  // Nothing unless "CFBundleName", "CFBundleIdentifier" and "CFBundleShortVersionString" are
  // all texts. Bundle names the server knows under an older name are reported under that name.
  static std::optional<InstalledAgent> fromInfoDictionary(const platform::PlistValue& dictionary);
  // The name reported for a bundle name.
  static std::string agentNameFor(const std::string& bundleName);

  // "$type", "AgentName", "AgentQualifiedName", "Version".
  nlohmann::ordered_json toJson() const;
  static std::expected<InstalledAgent, JsonDecodingError> fromJson(const nlohmann::json& json);
  std::string description() const;

  friend bool operator==(const InstalledAgent&, const InstalledAgent&) = default;
};

}  // namespace zv
