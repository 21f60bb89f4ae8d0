/*
 * Reads the entitlement name of a code-signing filter from one XML document, after the base
 * properties have been read without error.
 */
#include "base/contracts/filters/CodesignEntitlementsFilterContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<CodesignEntitlementsFilterContract, XmlBasedContractError>
CodesignEntitlementsFilterContract::make(const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  CodesignEntitlementsFilterContract contract(std::move(*base));
  // The element is called EntitlementName, not Entitlement as the field suggests.
  contract.entitlement_ = reader.textOrEmpty("EntitlementName");
  return contract;
}

}  // namespace zv
