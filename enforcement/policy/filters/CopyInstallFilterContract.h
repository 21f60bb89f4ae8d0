/*
 * Declares a filter without settings of its own: its verdict depends on the process, its file and
 * its parent's name, not on values from the policy.
 */
#pragma once

#include <string_view>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// Whether the process performs a copy or install from the desktop.
class CopyInstallFilterContract final : public XmlBasedContract, public IFilterContract {
 public:
  static constexpr std::string_view kTypeName = "CopyInstallFilterContract";
  static constexpr std::string_view kRootPath = "/CopyInstallFilterContract/";
  static constexpr std::string_view kClientGuid = "{6996B790-EDCB-417B-8C7A-78575E4C80AC}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }
  // Gives false whenever toParentProcess is set; the parent is consulted only as the starter of
  // the process being tested.
  bool doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const override;
};

}  // namespace qel
