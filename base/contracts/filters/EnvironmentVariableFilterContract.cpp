/*
 * Builds the environment variable filter from XML, keeping name and value exactly as the reader
 * returns them.
 */
#include "base/contracts/filters/EnvironmentVariableFilterContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<EnvironmentVariableFilterContract, XmlBasedContractError>
EnvironmentVariableFilterContract::make(const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  // Must come before the dereference below, because dereferencing an expected that holds an error
  // is undefined behaviour.
  if (!base) return std::unexpected(base.error());
  EnvironmentVariableFilterContract contract(std::move(*base));
  contract.compareOption_ = reader.integerValue("CompareOption");
  contract.varName_ = reader.textOrEmpty("VarName");
  contract.varValue_ = reader.textOrEmpty("VarValue");
  return contract;
}

}  // namespace zv
