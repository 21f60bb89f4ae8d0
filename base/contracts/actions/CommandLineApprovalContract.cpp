/*
 * Reads a command-line approval action from one XML document and passes on any error in the base
 * properties.
 */
#include "base/contracts/actions/CommandLineApprovalContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<CommandLineApprovalContract, XmlBasedContractError> CommandLineApprovalContract::make(
    const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  CommandLineApprovalContract contract(std::move(*base));
  // Here a missing element and an empty one look the same, unlike in
  // DisplayAdvancedMessageContract.
  contract.approvalTypeId_ = reader.textOrEmpty("ApprovalTypeId");
  contract.message_ = reader.textOrEmpty("Message");
  return contract;
}

}  // namespace zv
