#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// A command line needs an administrator's approval: its approval type and message.
class CommandLineApprovalContract final : public XmlBasedContract,
                                          public IApplicationActionContract {
 public:
  static constexpr std::string_view kTypeName = "CommandLineApprovalContract";
  static constexpr std::string_view kRootPath = "/CommandLineApprovalContract/";
  static constexpr std::string_view kClientGuid = "{6d2dbc16-ae77-4b9d-acbd-89c0dd0390c3}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }

  std::optional<std::string> approvalTypeId;
  std::optional<std::string> message;
  // Not read from the XML: a shared contract never carries the policy it was applied for.
  std::optional<std::string> policyId;
};

}  // namespace qel
