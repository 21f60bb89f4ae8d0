/*
 * A filter contract with no properties of its own: the answer depends on the evaluated process and
 * its bundles, while ItemId only serves the log. contractType() hands out the same descriptor as
 * the static type(), so code holding just a base reference reaches it too.
 */
#pragma once

#include <string_view>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// Whether the executable is a privileged helper tool that its parent bundle declares.
class PrivilegedExecutableFilterContract final : public XmlBasedContract, public IFilterContract {
 public:
  static constexpr std::string_view kTypeName = "PrivilegedExecutableFilterContract";
  static constexpr std::string_view kRootPath = "/PrivilegedExecutableFilterContract/";
  static constexpr std::string_view kClientGuid = "{DCA073DA-64BB-4008-BA3F-D444B7193080}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }
  bool doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const override;
};

}  // namespace qel
