/*
 * Makes the contract from the base properties alone; an error in reading them is handed to the
 * caller, and the resolver is not used.
 */
#include "base/contracts/filters/PrivilegedExecutableFilterContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<PrivilegedExecutableFilterContract, XmlBasedContractError>
PrivilegedExecutableFilterContract::make(const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  PrivilegedExecutableFilterContract contract(std::move(*base));
  return contract;
}

}  // namespace zv
