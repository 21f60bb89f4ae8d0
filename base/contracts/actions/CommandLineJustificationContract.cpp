/*
 * Reads the question of a command-line justification from one XML document, once the base
 * properties have proved readable.
 */
#include "base/contracts/actions/CommandLineJustificationContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<CommandLineJustificationContract, XmlBasedContractError>
CommandLineJustificationContract::make(const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  // Moves the properties out, so `base` must not be used below this line.
  CommandLineJustificationContract contract(std::move(*base));
  contract.question_ = reader.textOrEmpty("Question");
  return contract;
}

}  // namespace zv
