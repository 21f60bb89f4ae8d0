/*
 * Fills the contract from a parsed document: the id and name come first and fail the whole read
 * when invalid, while the settings after them fall back to defaults.
 */
#include "base/contracts/policies/ApplicationControlConfigPolicyContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<ApplicationControlConfigPolicyContract, XmlBasedContractError>
ApplicationControlConfigPolicyContract::make(const XmlDocument& document,
                                             const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  ApplicationControlConfigPolicyContract contract(std::move(*base));
  // A missing or malformed number is logged and becomes 0, so afterwards it looks the same as a
  // written 0.
  contract.priority_ = reader.integerValue("Priority");
  contract.quarantinePath_ = reader.textOrEmpty("QuarantinePath");
  contract.eventsInterval_ = reader.integerValue("IntervalEvents");
  contract.jitOneTimeApprovalDuration_ = reader.integerValue("JITOneTimeDurationInMinutes");
  contract.pathExclusions_ = reader.arrayValue("PathExclusions");
  return contract;
}

}  // namespace zv
