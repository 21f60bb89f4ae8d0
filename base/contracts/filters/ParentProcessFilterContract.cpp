/*
 * Copies three lists of filter ids from the item into the contract without looking any of them up,
 * so an id that names no item does not fail make().
 */
#include "base/contracts/filters/ParentProcessFilterContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<ParentProcessFilterContract, XmlBasedContractError> ParentProcessFilterContract::make(
    const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  ParentProcessFilterContract contract(std::move(*base));
  // This spelling is the element name looked up in the XML.
  contract.mandatoryFilterIds_ = reader.uuidArray("ManditoryFilterIds");
  contract.excludeFilterIds_ = reader.uuidArray("ExcludeFilterIds");
  contract.includeFilterIds_ = reader.uuidArray("IncludeFilterIds");
  return contract;
}

}  // namespace zv
