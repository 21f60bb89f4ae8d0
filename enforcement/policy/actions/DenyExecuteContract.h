/*
 * Declares a denial that is expressed by its type alone: it adds no fields, so its name, root
 * path, GUID and the descriptor returned by contractType() are all that set it apart from other
 * actions.
 */
#pragma once

#include <string_view>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// Denies the launch.
class DenyExecuteContract final : public XmlBasedContract, public IApplicationActionContract {
 public:
  static constexpr std::string_view kTypeName = "DenyExecuteContract";
  static constexpr std::string_view kRootPath = "/DenyExecuteContract/";
  static constexpr std::string_view kClientGuid = "{DB820BD7-1497-4265-B6BC-26D5E3F3A723}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }
};

}  // namespace qel
