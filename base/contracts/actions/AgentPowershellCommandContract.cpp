/*
 * Builds the command item from its base properties alone and returns their error if they can't be
 * read.
 */
#include "base/contracts/actions/AgentPowershellCommandContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<AgentPowershellCommandContract, XmlBasedContractError>
AgentPowershellCommandContract::make(const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  // Names the fields explicitly, because this item writes them unprefixed.
  auto base = reader.baseProperties("Name", "ItemId");
  if (!base) return std::unexpected(base.error());
  AgentPowershellCommandContract contract(std::move(*base));
  return contract;
}

}  // namespace zv
