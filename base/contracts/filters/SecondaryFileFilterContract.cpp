/*
 * Stores the ids listed under FilterIds beside the base properties. They are not resolved here, so
 * make() does not notice an id that names no item.
 */
#include "base/contracts/filters/SecondaryFileFilterContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<SecondaryFileFilterContract, XmlBasedContractError> SecondaryFileFilterContract::make(
    const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  SecondaryFileFilterContract contract(std::move(*base));
  contract.filterIds_ = reader.uuidArray("FilterIds");
  return contract;
}

}  // namespace zv
