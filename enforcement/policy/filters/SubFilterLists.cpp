/*
 * Reads three lists of sub-filter ids from a filter's XML and later resolves them to objects.
 * readSubFilterIds has to run first, because loadSubFilters pairs each id list with the list it
 * fills.
 */
#include "enforcement/policy/filters/SubFilterLists.h"

namespace qel {

void SubFilterLists::readSubFilterIds(const ContractXmlReader& xml) {
  ManditoryFilterIds = xml.arrayValue("ManditoryFilterIds");
  IncludeFilterIds = xml.arrayValue("IncludeFilterIds");
  ExcludeFilterIds = xml.arrayValue("ExcludeFilterIds");
}

ReferenceLoad SubFilterLists::loadSubFilters(const ReferenceScope& scope) {
  return ContractTypeDescriptor::loadReferences(scope, {{ManditoryFilterIds, ManditoryFilters},
                                                        {ExcludeFilterIds, ExcludeFilters},
                                                        {IncludeFilterIds, IncludeFilters}});
}

}  // namespace qel
