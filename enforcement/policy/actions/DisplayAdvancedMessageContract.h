#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"
#include "enforcement/policy/records/QELAuthenticatorConfiguration.h"

namespace qel {

// A message window: a denial, a warning, a justification (with or without going on), an
// approval request or an authentication request, by its message type. Without a
// "MessageType" element it is a denial.
class DisplayAdvancedMessageContract final : public XmlBasedContract,
                                             public IApplicationActionContract {
 public:
  static constexpr std::string_view kTypeName = "DisplayAdvancedMessageContract";
  static constexpr std::string_view kRootPath = "/DisplayAdvancedMessageContract/";
  static constexpr std::string_view kClientGuid = "{CBE8724C-3EDA-418B-9C5B-82070E374651}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }

  enum MessageType : std::int64_t {
    denied = 0,
    warning = 1,
    justification = 2,
    justificationNoContinue = 3,
    approvalRequest = 4,
    authenticationRequest = 5,
  };

  bool isDeniedMessage() const { return messageType == denied; }
  bool isWarningMessage() const { return messageType == warning; }
  bool isJustificationMessage() const { return messageType == justification; }
  bool isJustificationNoContinueMessage() const { return messageType == justificationNoContinue; }
  bool isApprovalRequestMessage() const { return messageType == approvalRequest; }
  bool isAuthenticationRequestMessage() const { return messageType == authenticationRequest; }
  bool shouldDenyAppImmediately() const {
    return isDeniedMessage() || isJustificationNoContinueMessage();
  }
  bool shouldShowJustificationBox() const {
    return isJustificationMessage() || isJustificationNoContinueMessage() ||
           isApprovalRequestMessage();
  }
  bool shouldWaitOnMessagePrompt() const {
    return isWarningMessage() || isJustificationMessage() || isApprovalRequestMessage() ||
           isAuthenticationRequestMessage();
  }

  std::optional<std::string> approvalTypeId;
  std::optional<std::string> message;
  std::optional<std::string> title;
  std::int64_t messageType = denied;
  bool offlineApprovalFallbackAllowed = false;
  std::optional<QELAuthenticatorConfiguration> authenticatorConfiguration;
  // Not read from the XML: a shared contract never carries the policy it was applied for.
  std::optional<std::string> policyId;
};

}  // namespace qel
