/*
 * Reads an allow-copy action from one XML document; a failure in the shared base properties is
 * returned before the path is looked at.
 */
#include "base/contracts/actions/AllowCopyContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<AllowCopyContract, XmlBasedContractError> AllowCopyContract::make(
    const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  AllowCopyContract contract(std::move(*base));
  contract.path_ = reader.textOrEmpty("Path");
  return contract;
}

}  // namespace zv
