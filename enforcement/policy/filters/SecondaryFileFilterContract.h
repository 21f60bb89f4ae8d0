/*
 * Holds the sub-filters in two forms: FilterIds as read from the XML, and Filters as the objects
 * those ids refer to. Evaluation looks at Filters alone, so an instance whose references have not
 * been loaded matches nothing.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// Whether a file named on the process's command line passes one of the sub-filters.
class SecondaryFileFilterContract final : public XmlBasedContract, public IFilterContract {
 public:
  static constexpr std::string_view kTypeName = "SecondaryFileFilterContract";
  static constexpr std::string_view kRootPath = "/SecondaryFileFilterContract/";
  static constexpr std::string_view kClientGuid = "{C3A23A31-5D75-44A3-B67F-E67BE607FF25}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }
  bool doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const override;

  std::vector<std::string> FilterIds;
  ContractList Filters;
};

}  // namespace qel
