/*
 * Loads the file owner filter from XML; besides the base properties it reads a single flag.
 */
#include "base/contracts/filters/FileOwnerUnixFilterContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<FileOwnerUnixFilterContract, XmlBasedContractError> FileOwnerUnixFilterContract::make(
    const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  FileOwnerUnixFilterContract contract(std::move(*base));
  contract.isNegativeMatch_ = reader.booleanValue("IsNegativeMatch");
  return contract;
}

// The parameter is unnamed because the path plays no part in the answer, and isNegativeMatch_ does
// not invert it.
bool FileOwnerUnixFilterContract::filterApplies(const std::filesystem::path&) const {
  return invokedUnexpectedly(kTypeName);
}

}  // namespace zv
