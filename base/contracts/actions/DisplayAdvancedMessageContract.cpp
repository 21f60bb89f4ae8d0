/*
 * Reads an advanced message from one XML document; fields that make() does not assign keep the
 * initial values from the header.
 */
#include "base/contracts/actions/DisplayAdvancedMessageContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<DisplayAdvancedMessageContract, XmlBasedContractError>
DisplayAdvancedMessageContract::make(const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  DisplayAdvancedMessageContract contract(std::move(*base));
  contract.approvalTypeId_ = reader.text("ApprovalTypeId");
  contract.message_ = reader.textOrEmpty("Message");
  contract.title_ = reader.textOrEmpty("Title");
  // Two steps, both falling back to a denial: text such as "approval" gives no usable number, and
  // a number such as 6 lies outside the known types.
  contract.messageType_ = advancedMessageType(reader.integerValue("MessageType"));
  contract.offlineApprovalFallbackAllowed_ = reader.booleanValue("OfflineApprovalFallbackAllowed");
  return contract;
}

}  // namespace zv
