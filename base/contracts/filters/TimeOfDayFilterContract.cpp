/*
 * Makes the contract from the base properties alone; make() reads no times from the item and
 * passes on an error from the reader.
 */
#include "base/contracts/filters/TimeOfDayFilterContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<TimeOfDayFilterContract, XmlBasedContractError> TimeOfDayFilterContract::make(
    const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  TimeOfDayFilterContract contract(std::move(*base));
  return contract;
}

}  // namespace zv
