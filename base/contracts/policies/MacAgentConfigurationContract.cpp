/*
 * Reads the agent configuration in three steps: the base properties, the named settings, and the
 * algorithm and credential ids. make() finds the single root element and hands it to readSettings
 * and then readAlgorithms, stopping at the first error. The steps differ in strictness: a bad
 * setting value is logged and skipped, while a bad id fails the whole contract.
 */
#include "base/contracts/policies/MacAgentConfigurationContract.h"

#include <optional>
#include <string>

#include "base/contracts/model/ContractLoggers.h"
#include "base/contracts/model/ContractReader.h"
#include "base/contracts/xml/XmlPathValueReader.h"
#include "base/xml/XmlReaderByPath.h"

namespace zv {

namespace {

// The text that a Name element must equal exactly for its entry to count as this setting.
constexpr std::string_view kPollingSetting = "dkwImmediateTaskExecutionPollingIntervalMs";
constexpr std::string_view kMenuBarSetting = "dkwLoadSystemTrayIconBool";

// Keeps the path and value of the failure by carrying its description over as the error's detail.
XmlBasedContractError readingFailed(const XmlPathValueError& error) {
  return XmlBasedContractError::readingFailed(error.description());
}

// The text of a value that did not convert, for the log line.
std::string offendingText(const XmlPathValueError& error) {
  switch (error.kind) {
    case XmlPathValueError::Kind::TypeMismatch:
      return error.value;
    case XmlPathValueError::Kind::NoValue:
      return "";
    // Other kinds of failure have no offending value to show.
    default:
      return "<unavailable>";
  }
}

// A later entry of a setting overrides an earlier one; an entry without a value clears it; an
// entry with a malformed value is logged and leaves the pending value as it was.
template <typename T>
void applySetting(const XmlPathValueReader::Result<std::optional<T>>& read,
                  std::optional<T>& pending, std::string_view name) {
  if (read) {
    // This copies an empty result too: an entry of 500 followed by one without a value leaves
    // nothing pending, and the default applies in the end.
    pending = *read;
    return;
  }
  xmlLogger().notice(
      "Ignoring invalid value '{}' for configuration parameter '{}' in "
      "MacAgentConfigurationContract",
      offendingText(read.error()), name);
}

}  // namespace

std::expected<MacAgentConfigurationContract, XmlBasedContractError>
MacAgentConfigurationContract::make(const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  MacAgentConfigurationContract contract(std::move(*base));

  const auto roots = XmlReaderByPath::elements(document, {kTypeName});
  // Any number of matches other than one is reported as a missing element, and front() below
  // relies on there being one.
  if (roots.size() != 1) {
    return std::unexpected(
        readingFailed({XmlPathValueError::Kind::Missing, std::string(kTypeName)}));
  }
  if (auto read = contract.readSettings(roots.front()); !read) {
    return std::unexpected(read.error());
  }
  if (auto read = contract.readAlgorithms(roots.front()); !read) {
    return std::unexpected(read.error());
  }
  return contract;
}

std::expected<void, XmlBasedContractError> MacAgentConfigurationContract::readSettings(
    const XmlNode& root) {
  // Empty means not set so far, which keeps an absent or cleared setting apart from an explicit 0
  // or false.
  std::optional<std::int64_t> polling;
  std::optional<bool> menuBar;
  const auto entries = XmlReaderByPath::elements(
      root, {"Sections", "MacAgentConfigurationSection", "Values", "ParameterValue"});
  for (const auto& entry : entries) {
    const XmlPathValueReader values(entry);
    const auto name = values.text({"Name"});
    // An entry without a readable name fails the whole contract, unlike one with a malformed
    // value, which is only logged.
    if (!name) return std::unexpected(readingFailed(name.error()));
    if (*name == kPollingSetting) {
      applySetting(values.optionalInteger({"Value"}), polling, *name);
    } else if (*name == kMenuBarSetting) {
      applySetting(values.optionalBoolean({"Value"}), menuBar, *name);
    } else {
      xmlLogger().notice(
          "Ignoring unsupported configuration parameter '{}' in MacAgentConfigurationContract",
          *name);
    }
  }
  // Defaults are applied after the loop, once the last entry has had its chance to override or
  // clear an earlier one.
  pollingIntervalMilliseconds_ = polling.value_or(defaultPollingInterval);
  showMenuBarIcon_ = menuBar.value_or(defaultShowMenuBarIcon);
  return {};
}

std::expected<void, XmlBasedContractError> MacAgentConfigurationContract::readAlgorithms(
    const XmlNode& root) {
  // Everything is read into locals first and the members are assigned only after the last check,
  // so a failure leaves them untouched.
  const XmlPathValueReader values(root);
  auto allowed =
      values.uuids({"HashConfiguration", "AllowedClientItemSignatureAlgorithmIds", "guid"});
  if (!allowed) return std::unexpected(readingFailed(allowed.error()));
  // This id is required: without the element the contract fails with "No element at path
  // 'HashConfiguration/EventSignatureAlgorithmId'."
  auto event = values.uuid({"HashConfiguration", "EventSignatureAlgorithmId"});
  if (!event) return std::unexpected(readingFailed(event.error()));
  auto inventory = values.uuids({"HashConfiguration", "InventoryHashAlgorithmIds", "guid"});
  if (!inventory) return std::unexpected(readingFailed(inventory.error()));
  // One malformed entry fails the read rather than being dropped from the list.
  auto credentials = values.uuids({"AgentCredentialIds", "guid"});
  if (!credentials) return std::unexpected(readingFailed(credentials.error()));

  allowedClientItemSignatureAlgorithmIds_ = std::move(*allowed);
  eventSignatureAlgorithmId_ = *event;
  inventoryHashAlgorithmIds_ = std::move(*inventory);
  agentCredentialsIds_ = std::move(*credentials);
  return {};
}

}  // namespace zv
