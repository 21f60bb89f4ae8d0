/*
 * Copies two flags and two lists of names from the item into the contract; no user is compared
 * with them here.
 */
#include "base/contracts/filters/UserContextUnixFilterContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<UserContextUnixFilterContract, XmlBasedContractError>
UserContextUnixFilterContract::make(const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  UserContextUnixFilterContract contract(std::move(*base));
  contract.isAllRequired_ = reader.booleanValue("IsAllRequired");
  contract.isNegativeMatch_ = reader.booleanValue("IsNegativeMatch");
  // Names are kept as plain text and not looked up, so one that matches no account on the machine
  // is still accepted.
  contract.specificLocalAccountNames_ = reader.arrayValue("SpecificLocalAccountNames");
  contract.specificLocalGroupNames_ = reader.arrayValue("SpecificLocalGroupNames");
  return contract;
}

}  // namespace zv
