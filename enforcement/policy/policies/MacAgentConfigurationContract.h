/*
 * Ties the agent-configuration item to its type name, XML root and client GUID. It adds no fields,
 * so what is read from the document lives in the base class.
 */
#pragma once

#include <string_view>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// The agent-configuration item: only its name and id matter to the enforcement family.
class MacAgentConfigurationContract final : public XmlBasedContract,
                                            public IMacAgentConfigurationContract {
 public:
  static constexpr std::string_view kTypeName = "MacAgentConfigurationContract";
  static constexpr std::string_view kRootPath = "/MacAgentConfigurationContract/";
  static constexpr std::string_view kClientGuid = "{179AED5E-609B-4C2B-97A9-81E7E1F20766}";
  // Serves callers that have no instance; contractType() returns the same object through the base.
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }
};

}  // namespace qel
