#pragma once

#include <expected>
#include <string_view>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// The command item that carries a shell script for the task engine. Like the scheduled command,
// it writes its name and id without the "sdcac" prefix.
class AgentPowershellCommandContract final : public ContractOf<AgentPowershellCommandContract> {
 public:
  static constexpr std::string_view kTypeName = "AgentPowershellCommandContract";
  static constexpr std::string_view kClientId = "0828617E-169B-4404-8E6A-96E62D396537";

  static std::expected<AgentPowershellCommandContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

 private:
  explicit AgentPowershellCommandContract(BaseProperties base) : ContractOf(std::move(base)) {}
};

}  // namespace zv
