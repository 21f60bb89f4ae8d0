/*
 * Reads the quarantine folder and the default-path switch of a quarantine action from one XML
 * document.
 */
#include "base/contracts/actions/QuarantineFileContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<QuarantineFileContract, XmlBasedContractError> QuarantineFileContract::make(
    const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  QuarantineFileContract contract(std::move(*base));
  contract.filePath_ = reader.textOrEmpty("FilePath");
  // Read independently of the folder: an item with neither or both is accepted, and the choice is
  // left to the user of the contract.
  contract.useDefaultPath_ = reader.booleanValue("UseDefaultPath");
  return contract;
}

}  // namespace zv
