#pragma once

#include <string>
#include <vector>

#include "enforcement/policy/contracts/ContractTypeDescriptor.h"

namespace qel {

// The sub-filters a filter names: every mandatory one must match, one of the included ones
// and none of the excluded ones. The element and property names spell "Manditory".
struct SubFilterLists {
  std::vector<std::string> ManditoryFilterIds;
  std::vector<std::string> IncludeFilterIds;
  std::vector<std::string> ExcludeFilterIds;

  ContractList ManditoryFilters;
  ContractList IncludeFilters;
  ContractList ExcludeFilters;

  void readSubFilterIds(const ContractXmlReader& xml);
  // True when every list loaded whole.
  ReferenceLoad loadSubFilters(const ReferenceScope& scope);
};

}  // namespace qel
