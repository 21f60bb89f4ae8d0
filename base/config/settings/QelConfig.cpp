/*
 * Turns the property list that earlier agents left behind into a QelConfig, turns one back into a
 * property list, and prints the installed one as text. Reading runs from load, which resolves the
 * path under the system root, to decode, which fetches the members through the small lookup
 * helpers and stops at the first error it returns. encode uses the same keys, so a new member has
 * to be added to both decode and encode. Nothing is kept between calls; printDescription loads the
 * file afresh.
 */
#include "base/config/settings/QelConfig.h"

#include <date/date.h>

#include "base/config/names/Constants.h"
#include "platform/root/SystemRoot.h"

namespace zv {
namespace {

using platform::PlistValue;

std::string wrongType(const char* key) {
  return std::string("The value of \"") + key + "\" is of the wrong type.";
}

// There are two layers to test: an error means the value has the wrong type, while a success
// holding an empty optional means the key is absent.
std::expected<std::optional<std::string>, std::string> textAt(const PlistValue& root,
                                                              const char* key) {
  const auto* value = root.find(key);
  if (value == nullptr) return std::nullopt;
  const auto* text = value->as<std::string>();
  if (text == nullptr) return std::unexpected(wrongType(key));
  return *text;
}

// Builds on textAt, so a value that is no text fails with the wrong-type message and a text that
// does not parse fails with the GUID message.
std::expected<std::optional<Uuid>, std::string> guidAt(const PlistValue& root, const char* key) {
  auto text = textAt(root, key);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::nullopt;
  auto uuid = Uuid::parse(**text);
  if (!uuid) return std::unexpected(std::string("The value of \"") + key + "\" is not a GUID.");
  return uuid;
}

std::string orEmpty(const std::optional<std::string>& text) { return text ? *text : "empty"; }

}  // namespace

std::expected<QelConfig, std::string> QelConfig::decode(const PlistValue& root) {
  if (root.as<PlistValue::Dictionary>() == nullptr)
    return std::unexpected("The property list's root is not a dictionary.");
  QelConfig config;
  // All four lookups run before any is checked, so with several bad members the order of the
  // checks below decides which one is reported: a bad base_url hides a bad server_id.
  auto baseUrl = textAt(root, "base_url");
  auto agentId = guidAt(root, "machine_id");
  auto serverId = guidAt(root, "server_id");
  auto database = textAt(root, "client_items_db");
  if (!baseUrl) return std::unexpected(baseUrl.error());
  if (!agentId) return std::unexpected(agentId.error());
  if (!serverId) return std::unexpected(serverId.error());
  if (!database) return std::unexpected(database.error());
  config.baseUrl = *baseUrl;
  config.agentId = *agentId;
  config.serverId = *serverId;
  config.clientItemsDb = *database;

  if (const auto* updated = root.find("last_updated")) {
    const auto* date = updated->as<PlistValue::Date>();
    if (date == nullptr) return std::unexpected(wrongType("last_updated"));
    config.lastUpdated = *date;
  }
  // An absent list and an empty one both leave enabledPolicies empty. Order and duplicates are
  // kept as the file has them.
  if (const auto* policies = root.find("enabled_policies")) {
    const auto* list = policies->as<PlistValue::Array>();
    if (list == nullptr) return std::unexpected(wrongType("enabled_policies"));
    for (const auto& item : *list) {
      const auto* text = item.as<std::string>();
      // An item that is not a text becomes nullopt here, so it is refused with the same message as
      // a text that is no GUID.
      auto uuid = text != nullptr ? Uuid::parse(*text) : std::nullopt;
      if (!uuid)
        return std::unexpected("The value of \"enabled_policies\" is not a list of GUIDs.");
      config.enabledPolicies.push_back(*uuid);
    }
  }
  return config;
}

std::expected<QelConfig, std::string> QelConfig::load(const std::string& path) {
  auto root = platform::readPropertyListFile(platform::SystemRoot::resolve(path));
  if (!root) return std::unexpected(root.error());
  return decode(*root);
}

PlistValue QelConfig::encode() const {
  PlistValue::Dictionary entries;
  if (baseUrl) entries["base_url"] = *baseUrl;
  if (agentId) entries["machine_id"] = agentId->uuidString();
  if (lastUpdated) entries["last_updated"] = *lastUpdated;
  PlistValue::Array policies;
  for (const auto& id : enabledPolicies) policies.emplace_back(id.uuidString());
  // Written even when empty, because this field cannot tell "not set" from "no policies"; the
  // other members are left out when unset.
  entries["enabled_policies"] = std::move(policies);
  if (serverId) entries["server_id"] = serverId->uuidString();
  if (clientItemsDb) entries["client_items_db"] = *clientItemsDb;
  return PlistValue(std::move(entries));
}

void QelConfig::printDescription(std::ostream& out) {
  const std::string path(Constants::File::qelConfig);
  auto config = load(path);
  if (!config) {
    out << config.error() << "\n";
    return;
  }
  out << "-- " << path << " Contents --\n";
  out << "base_url: " << orEmpty(config->baseUrl) << "\n";
  out << "machine_id: " << (config->agentId ? config->agentId->uuidString() : "empty") << "\n";
  // Flooring to whole seconds keeps a fraction out of %S: 08:15:00.75 prints as 08:15:00. The
  // clock counts in UTC, which is why the offset can be fixed text.
  out << "last_updated: "
      << (config->lastUpdated
              ? date::format("%Y-%m-%d %H:%M:%S +0000",
                             std::chrono::floor<std::chrono::seconds>(*config->lastUpdated))
              : "empty")
      << "\n";
  out << "server_id: " << (config->serverId ? config->serverId->uuidString() : "empty") << "\n";
  out << "client_items_db: " << orEmpty(config->clientItemsDb) << "\n";
  if (config->enabledPolicies.empty()) return;
  out << "enabled_policies:\n  " << config->enabledPolicies.size() << " elements\n";
  for (const auto& id : config->enabledPolicies) out << "  - " << id.uuidString() << "\n";
}

}  // namespace zv
