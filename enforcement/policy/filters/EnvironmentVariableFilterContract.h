#pragma once

#include <string_view>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// The environment-variable filter. No client item becomes one: it is not registered, so a policy
// or filter that references one is dropped.
class EnvironmentVariableFilterContract final : public XmlBasedContract, public IFilterContract {
 public:
  static constexpr std::string_view kTypeName = "EnvironmentVariableFilterContract";
  static constexpr std::string_view kRootPath = "/EnvironmentVarFilterContract/";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }
};

}  // namespace qel
