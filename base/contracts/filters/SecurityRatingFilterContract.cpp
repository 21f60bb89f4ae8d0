/*
 * Reads the rating settings into a contract that only carries them: no rating is looked up here,
 * and filterApplies() ignores the path it is given.
 */
#include "base/contracts/filters/SecurityRatingFilterContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<SecurityRatingFilterContract, XmlBasedContractError>
SecurityRatingFilterContract::make(const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  SecurityRatingFilterContract contract(std::move(*base));
  contract.failureResult_ = reader.integerValue("FailureResult");
  contract.ratingLevel_ = reader.integerValue("RatingLevel");
  // Read as a list although a single id is kept: the first entry is used and later ones are
  // ignored. An empty list is an error, so front() below has an element.
  const auto systemIds = reader.uuidArray("SecurityRatingSystemId");
  if (systemIds.empty()) {
    return std::unexpected(XmlBasedContractError::invalidProperty("SecurityRatingSystemId"));
  }
  contract.securityRatingSystemId_ = systemIds.front();
  contract.timeout_ = reader.integerValue("Timeout");
  contract.timeoutResult_ = reader.integerValue("TimeoutResult");
  return contract;
}

bool SecurityRatingFilterContract::filterApplies(const std::filesystem::path&) const {
  return invokedUnexpectedly(kTypeName);
}

}  // namespace zv
