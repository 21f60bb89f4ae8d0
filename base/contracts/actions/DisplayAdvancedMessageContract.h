#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/config/util/Uuid.h"
#include "base/contracts/actions/AdvancedMessageType.h"
#include "base/contracts/actions/AuthenticatorConfiguration.h"
#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// Action: the window of a denial, warning, justification, approval or authentication request.
// The core daemon reads it when it prepares just-in-time administrator requests.
class DisplayAdvancedMessageContract final : public ContractOf<DisplayAdvancedMessageContract> {
 public:
  static constexpr std::string_view kTypeName = "DisplayAdvancedMessageContract";
  static constexpr std::string_view kClientId = "CBE8724C-3EDA-418B-9C5B-82070E374651";

  static std::expected<DisplayAdvancedMessageContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  // Absent only when the element is missing; an empty element gives the empty text.
  const std::optional<std::string>& approvalTypeId() const { return approvalTypeId_; }
  const std::string& message() const { return message_; }
  const std::string& title() const { return title_; }
  AdvancedMessageType messageType() const { return messageType_; }
  bool offlineApprovalFallbackAllowed() const { return offlineApprovalFallbackAllowed_; }
  // Not read from the document: always absent here.
  const std::optional<AuthenticatorConfiguration>& authenticatorConfiguration() const {
    return authenticatorConfiguration_;
  }
  const std::optional<Uuid>& policyId() const { return policyId_; }

 private:
  explicit DisplayAdvancedMessageContract(BaseProperties base) : ContractOf(std::move(base)) {}

  std::optional<std::string> approvalTypeId_;
  std::string message_;
  std::string title_;
  AdvancedMessageType messageType_ = AdvancedMessageType::denied;
  bool offlineApprovalFallbackAllowed_ = false;
  std::optional<AuthenticatorConfiguration> authenticatorConfiguration_;
  std::optional<Uuid> policyId_;
};

}  // namespace zv
