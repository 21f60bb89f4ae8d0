/*
 * Reads a denial action, for which the base properties are both the whole content and the one
 * source of errors.
 */
#include "base/contracts/actions/DenyExecuteContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<DenyExecuteContract, XmlBasedContractError> DenyExecuteContract::make(
    const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  DenyExecuteContract contract(std::move(*base));
  return contract;
}

}  // namespace zv
