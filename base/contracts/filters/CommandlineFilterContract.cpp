/*
 * Builds the command line filter from XML. Base properties come first and can fail the whole load;
 * the text and option code are then stored without further checks here.
 */
#include "base/contracts/filters/CommandlineFilterContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<CommandlineFilterContract, XmlBasedContractError> CommandlineFilterContract::make(
    const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  CommandlineFilterContract contract(std::move(*base));
  contract.commandline_ = reader.textOrEmpty("Commandline");
  contract.option_ = reader.integerValue("Option");
  return contract;
}

}  // namespace zv
