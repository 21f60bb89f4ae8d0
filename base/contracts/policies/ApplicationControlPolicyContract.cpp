/*
 * Reads the policy in one pass: an invalid id or name ends it with an error, and the ids, flags
 * and number that follow are copied into the contract without looking up the items they name.
 */
#include "base/contracts/policies/ApplicationControlPolicyContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<ApplicationControlPolicyContract, XmlBasedContractError>
ApplicationControlPolicyContract::make(const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  ApplicationControlPolicyContract contract(std::move(*base));
  contract.applicationActionIds_ = reader.uuidArray("ApplicationActionIds");
  // Flags are true only for the exact text "true"; "1", "True" or a missing element all read as
  // false.
  contract.appliesToAllProcesses_ = reader.booleanValue("AppliesToAllProcesses");
  contract.childApplicationActionIds_ = reader.uuidArray("ChildApplicationActionIds");
  contract.endsProcessing_ = reader.booleanValue("EndsProcessing");
  contract.endsProcessingChild_ = reader.booleanValue("EndsProcessingChild");
  // The string is the element name looked up in the document, so it has to match the XML and not
  // the spelling of the member.
  contract.mandatoryFilterIds_ = reader.uuidArray("ManditoryFilterIds");
  contract.negativeFilterIds_ = reader.uuidArray("NegativeFileFilterIds");
  contract.positiveFilterIds_ = reader.uuidArray("PositiveFileFilterIds");
  contract.priority_ = reader.integerValue("Priority");
  contract.sendActionEvent_ = reader.booleanValue("SendActionEvent");
  contract.stage2Processing_ = reader.booleanValue("Stage2Processing");
  return contract;
}

}  // namespace zv
