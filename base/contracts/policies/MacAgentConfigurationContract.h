#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// Agent-wide settings from the server: the immediate-task polling interval, the menu-bar icon,
// the signature algorithms allowed on client items and used for events, the inventory's hash
// algorithms and the credential items of the service account. The core daemon takes them over
// into the agent configuration.
//
// The body is read by local names (XmlReaderByPath), so prefixes in the document play no part.
// Settings of the wrong form are logged and skipped; a malformed GUID or a missing event
// signature algorithm fails construction with the reader's error.
class MacAgentConfigurationContract final : public ContractOf<MacAgentConfigurationContract> {
 public:
  static constexpr std::string_view kTypeName = "MacAgentConfigurationContract";
  static constexpr std::string_view kClientId = "179AED5E-609B-4C2B-97A9-81E7E1F20766";
  static constexpr std::int64_t defaultPollingInterval = 300000;  // milliseconds
  static constexpr bool defaultShowMenuBarIcon = false;

  static std::expected<MacAgentConfigurationContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  std::int64_t dkwImmediateTaskExecutionPollingIntervalMilliseconds() const {
    return pollingIntervalMilliseconds_;
  }
  const std::vector<Uuid>& allowedClientItemSignatureAlgorithmIds() const {
    return allowedClientItemSignatureAlgorithmIds_;
  }
  const Uuid& eventSignatureAlgorithmId() const { return eventSignatureAlgorithmId_; }
  const std::vector<Uuid>& inventoryHashAlgorithmIds() const { return inventoryHashAlgorithmIds_; }
  const std::vector<Uuid>& agentCredentialsIds() const { return agentCredentialsIds_; }
  bool showMenuBarIcon() const { return showMenuBarIcon_; }

 private:
  explicit MacAgentConfigurationContract(BaseProperties base) : ContractOf(std::move(base)) {}

  std::expected<void, XmlBasedContractError> readSettings(const XmlNode& root);
  std::expected<void, XmlBasedContractError> readAlgorithms(const XmlNode& root);

  std::int64_t pollingIntervalMilliseconds_ = defaultPollingInterval;
  std::vector<Uuid> allowedClientItemSignatureAlgorithmIds_;
  Uuid eventSignatureAlgorithmId_;
  std::vector<Uuid> inventoryHashAlgorithmIds_;
  std::vector<Uuid> agentCredentialsIds_;
  bool showMenuBarIcon_ = defaultShowMenuBarIcon;
};

}  // namespace zv
