#pragma once

#include <string_view>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// A script command. Its XML carries its name and id unprefixed ("Name", "ItemId"), so a
// document with only the prefixed elements has no id and is refused.
class AgentPowershellCommandContract final : public XmlBasedContract,
                                             public IAgentPowershellCommandContract {
 public:
  static constexpr std::string_view kTypeName = "AgentPowershellCommandContract";
  static constexpr std::string_view kRootPath = "/AgentPowershellCommandContract/";
  static constexpr std::string_view kClientGuid = "{0828617E-169B-4404-8E6A-96E62D396537}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }
};

}  // namespace qel
