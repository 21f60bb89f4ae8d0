/*
 * Builds the filter from the base properties alone; if they cannot be read, the error is returned
 * and no object is made.
 */
#include "base/contracts/filters/CopyInstallFilterContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<CopyInstallFilterContract, XmlBasedContractError> CopyInstallFilterContract::make(
    const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  CopyInstallFilterContract contract(std::move(*base));
  return contract;
}

}  // namespace zv
