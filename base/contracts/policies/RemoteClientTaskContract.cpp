/*
 * Builds the task contract from the base properties alone; an error while reading them is handed
 * back unchanged, and the resolver argument goes unused.
 */
#include "base/contracts/policies/RemoteClientTaskContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<RemoteClientTaskContract, XmlBasedContractError> RemoteClientTaskContract::make(
    const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  RemoteClientTaskContract contract(std::move(*base));
  return contract;
}

}  // namespace zv
