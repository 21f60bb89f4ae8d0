/*
 * Reads a client item's name and id under a root element chosen by the caller or, by default,
 * kTypeName.
 */
#include "base/contracts/model/BasicContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<BasicContract, XmlBasedContractError> BasicContract::make(
    const XmlDocument& document, std::string_view rootElementName) {
  const ContractReader reader(document, rootPath());
  const std::string root(rootElementName);
  auto base = reader.baseProperties(root + "/sdcac:Name", root + "/sdcac:ItemId");
  // Both values must come from the same form: a prefixed name is not paired with an unprefixed id.
  if (!base) base = reader.baseProperties(root + "/Name", root + "/ItemId");
  if (!base) return std::unexpected(base.error());
  return BasicContract(std::move(*base));
}

std::expected<BasicContract, XmlBasedContractError> BasicContract::make(
    const XmlDocument& document, const ClientItemIdResolver&) {
  return make(document, kTypeName);
}

}  // namespace zv
