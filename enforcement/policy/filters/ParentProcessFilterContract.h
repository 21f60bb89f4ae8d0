#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"
#include "enforcement/policy/filters/SubFilterLists.h"

namespace qel {

// Whether the process's parent passes the sub-filters: every mandatory one, one of the
// included ones and none of the excluded ones.
class ParentProcessFilterContract final : public XmlBasedContract,
                                          public IFilterContract,
                                          public SubFilterLists {
 public:
  static constexpr std::string_view kTypeName = "ParentProcessFilterContract";
  static constexpr std::string_view kRootPath = "/ParentProcessFilterContract/";
  static constexpr std::string_view kClientGuid = "{10013F11-60FE-4F06-B205-E82DDC7E8D8D}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }
  bool doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const override;
};

}  // namespace qel
