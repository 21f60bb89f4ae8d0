/*
 * Reads the action from its XML document: the shared base properties come first and can fail the
 * whole read, then the two ids are filled in.
 */
#include "base/contracts/actions/AdjustEffectiveProcessRightsContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<AdjustEffectiveProcessRightsContract, XmlBasedContractError>
AdjustEffectiveProcessRightsContract::make(const XmlDocument& document,
                                           const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  AdjustEffectiveProcessRightsContract contract(std::move(*base));
  // No error is checked for either id here.
  contract.eUid_ = reader.integerValue("EUID");
  contract.eGid_ = reader.integerValue("EGID");
  return contract;
}

}  // namespace zv
