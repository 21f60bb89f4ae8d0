/*
 * Turns a program's property list into an agent record and carries that record to and from JSON.
 * Bundle names pass through a rename table on the way in from a property list, but not when JSON
 * is decoded, so a record read back keeps the name it was written with. Decoding stops at the
 * first field that fails.
 */
#include "zvcored/registration/InstalledAgent.h"

#include <map>

#include "base/config/util/StringHelpers.h"
#include "base/contracts/DataContract.h"

namespace zv {
namespace {

constexpr std::string_view kAgentName = "AgentName";
constexpr std::string_view kAgentQualifiedName = "AgentQualifiedName";
constexpr std::string_view kVersion = "Version";

// Keys are bundle names matched exactly, including case. Two keys may share one reported name, as
// "qeld" and "com.quarvent.qeld" do. The table is built once, on first use.
const std::map<std::string, std::string>& oldAgentName() {
  static const std::map<std::string, std::string> names{
      {"qeld", "ApplicationControlAgent"},
      {"com.quarvent.qeld", "ApplicationControlAgent"},
      {"zvcored", "CoreAgent"},
      {"zveventprocessord", "EventProcessorAgent"},
      {"zveventuploaderd", "EventUploaderAgent"},
      {"zvfileinventoryd", "FileInventoryAgent"},
      {"zvlocalsecurityd", "LocalSecurityAgent"},
  };
  return names;
}

// Gives a pointer into the dictionary rather than a copy, so it is valid only while the dictionary
// lives. Null stands for a missing key.
const std::string* text(const platform::PlistValue::Dictionary& dictionary, const char* key) {
  const auto found = dictionary.find(key);
  return found == dictionary.end() ? nullptr : found->second.as<std::string>();
}

}  // namespace

const std::string& InstalledAgent::typeNamespace() {
  static const std::string text = DataContract::agentNamespaceUrl(":InstalledAgent");
  return text;
}

// A name without a table entry passes through unchanged: "zvcored" becomes "CoreAgent", while
// "other" stays "other".
std::string InstalledAgent::agentNameFor(const std::string& bundleName) {
  const auto found = oldAgentName().find(bundleName);
  return found == oldAgentName().end() ? bundleName : found->second;
}

// Only the name is translated; the identifier and the version are copied as they stand. A root
// that is not a dictionary gives nothing.
std::optional<InstalledAgent> InstalledAgent::fromInfoDictionary(
    const platform::PlistValue& dictionary) {
  const auto* entries = dictionary.as<platform::PlistValue::Dictionary>();
  if (entries == nullptr) return std::nullopt;
  const auto* name = text(*entries, "CFBundleName");
  const auto* identifier = text(*entries, "CFBundleIdentifier");
  const auto* version = text(*entries, "CFBundleShortVersionString");
  if (!name || !identifier || !version) return std::nullopt;
  return InstalledAgent{agentNameFor(*name), *identifier, *version};
}

nlohmann::ordered_json InstalledAgent::toJson() const {
  nlohmann::ordered_json json;
  // The ordered JSON type keeps insertion order, so the order of these assignments is the order of
  // the keys in the output.
  json["$type"] = typeNamespace();
  json[kAgentName] = agentName;
  json[kAgentQualifiedName] = agentQualifiedName;
  json[kVersion] = version;
  return json;
}

// The "$type" key is not checked, so a record without it still decodes.
std::expected<InstalledAgent, JsonDecodingError> InstalledAgent::fromJson(
    const nlohmann::json& json) {
  auto name = JsonFields::string(json, kAgentName);
  if (!name) return std::unexpected(name.error());
  auto qualifiedName = JsonFields::string(json, kAgentQualifiedName);
  if (!qualifiedName) return std::unexpected(qualifiedName.error());
  auto version = JsonFields::string(json, kVersion);
  if (!version) return std::unexpected(version.error());
  return InstalledAgent{std::move(*name), std::move(*qualifiedName), std::move(*version)};
}

std::string InstalledAgent::description() const {
  PropertiesDescription properties;
  properties.add("namespace", typeNamespace())
      .add("agentName", agentName)
      .add("agentQualifiedName", agentQualifiedName)
      .add("version", version);
  return "Installed Agent\n" + properties.text();
}

}  // namespace zv
