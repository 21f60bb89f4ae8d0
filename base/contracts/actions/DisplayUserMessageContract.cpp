/*
 * Reads the text and the two numeric settings of a user message, stopping early if the base
 * properties are in error.
 */
#include "base/contracts/actions/DisplayUserMessageContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<DisplayUserMessageContract, XmlBasedContractError> DisplayUserMessageContract::make(
    const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  DisplayUserMessageContract contract(std::move(*base));
  contract.message_ = reader.textOrEmpty("Message");
  contract.title_ = reader.textOrEmpty("Title");
  // No range check follows, unlike the time in JITGroupMembershipContract: the integer the reader
  // returns is stored as it is.
  contract.timeout_ = reader.integerValue("Timeout");
  contract.iconType_ = reader.integerValue("IconType");
  return contract;
}

}  // namespace zv
