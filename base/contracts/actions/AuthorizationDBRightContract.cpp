/*
 * Reads an authorization right from one XML document, after the base properties that could fail
 * the parse. The resolver is left unnamed because this item looks up no other item.
 */
#include "base/contracts/actions/AuthorizationDBRightContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<AuthorizationDBRightContract, XmlBasedContractError>
AuthorizationDBRightContract::make(const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  AuthorizationDBRightContract contract(std::move(*base));
  contract.right_ = reader.textOrEmpty("Right");
  return contract;
}

}  // namespace zv
