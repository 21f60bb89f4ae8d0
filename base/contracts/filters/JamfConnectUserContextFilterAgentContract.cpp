/*
 * Builds the contract from the item's base properties alone: an error in reading them goes back to
 * the caller unchanged, and make() asks the reader for nothing else, so no group list is kept.
 */
#include "base/contracts/filters/JamfConnectUserContextFilterAgentContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<JamfConnectUserContextFilterAgentContract, XmlBasedContractError>
JamfConnectUserContextFilterAgentContract::make(const XmlDocument& document,
                                                const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  JamfConnectUserContextFilterAgentContract contract(std::move(*base));
  return contract;
}

}  // namespace zv
