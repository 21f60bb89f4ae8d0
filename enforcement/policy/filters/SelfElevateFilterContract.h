/*
 * Declares a contract type that has a name, root path, id and descriptor like its sibling filters,
 * though evaluation has nothing to decide. It adds no data members, so two instances differ only
 * in what their base classes hold.
 */
#pragma once

#include <string_view>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// A filter kind that is no longer supported: it never matches.
class SelfElevateFilterContract final : public XmlBasedContract, public IFilterContract {
 public:
  static constexpr std::string_view kTypeName = "SelfElevateFilterContract";
  static constexpr std::string_view kRootPath = "/SelfElevateFilterContract/";
  static constexpr std::string_view kClientGuid = "{07E13F7A-B916-4F4E-8BA5-6DC72A3D29BA}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }
  bool doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const override;
};

}  // namespace qel
