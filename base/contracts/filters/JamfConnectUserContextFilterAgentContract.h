#pragma once

#include <expected>
#include <string_view>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// Process filter on the identity-provider groups of the process's user; its group list is read
// by the enforcement framework alone.
class JamfConnectUserContextFilterAgentContract final
    : public ContractOf<JamfConnectUserContextFilterAgentContract> {
 public:
  static constexpr std::string_view kTypeName = "JamfConnectUserContextFilterAgentContract";
  static constexpr std::string_view kClientId = "4D12D48D-B480-4BEA-BBAB-91B85383E47D";

  static std::expected<JamfConnectUserContextFilterAgentContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

 private:
  explicit JamfConnectUserContextFilterAgentContract(BaseProperties base)
      : ContractOf(std::move(base)) {}
};

}  // namespace zv
