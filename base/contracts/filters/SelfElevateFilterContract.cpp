/*
 * Lets items of this kind load without ever matching: make() reads just the base properties, and
 * filterApplies() logs one line and answers false.
 */
#include "base/contracts/filters/SelfElevateFilterContract.h"

#include "base/contracts/model/ContractLoggers.h"
#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<SelfElevateFilterContract, XmlBasedContractError> SelfElevateFilterContract::make(
    const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  return SelfElevateFilterContract(std::move(*base));
}

// Takes no path, so it is separate from the path test that FilterContract's subclasses override.
bool SelfElevateFilterContract::filterApplies() const {
  contractLogger().info("SelfElevateFilterContract is no longer supported.");
  return false;
}

}  // namespace zv
