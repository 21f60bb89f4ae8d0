/*
 * Loads the download source filter from XML and answers path queries without looking at the path.
 */
#include "base/contracts/filters/DownloadSourceFilterContract.h"

#include "base/contracts/model/ContractReader.h"
#include "base/contracts/model/ContractValues.h"

namespace zv {

std::expected<DownloadSourceFilterContract, XmlBasedContractError>
DownloadSourceFilterContract::make(const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  DownloadSourceFilterContract contract(std::move(*base));
  contract.compareOption_ = reader.integerValue("CompareOption");
  contract.existenceCheck_ = reader.booleanValue("ExistenceCheck");
  // Only the host is normalised, once at load, so whatever is compared with host() must be
  // lowercase as well; the compare option is stored unchecked.
  contract.host_ = unicodeLowercase(reader.textOrEmpty("Host"));
  return contract;
}

bool DownloadSourceFilterContract::filterApplies(const std::filesystem::path&) const {
  return invokedUnexpectedly(kTypeName);
}

}  // namespace zv
