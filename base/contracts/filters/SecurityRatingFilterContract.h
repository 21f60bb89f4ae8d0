#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "base/config/util/Uuid.h"
#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/FilterContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// Filter on a file's security rating, evaluated by the enforcement framework: the rating system,
// the level a file must reach, a time-out and the results to assume on time-out and failure.
class SecurityRatingFilterContract final
    : public ContractOf<SecurityRatingFilterContract, FilterContract> {
 public:
  static constexpr std::string_view kTypeName = "SecurityRatingFilterContract";
  static constexpr std::string_view kClientId = "7D57706D-B2FF-437D-8354-9A3094FF7EE2";

  // The rating system is required: an item that names none (or no GUID) fails with
  // invalidProperty "SecurityRatingSystemId".
  static std::expected<SecurityRatingFilterContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  std::int64_t failureResult() const { return failureResult_; }
  std::int64_t ratingLevel() const { return ratingLevel_; }
  const Uuid& securityRatingSystemId() const { return securityRatingSystemId_; }
  std::int64_t timeout() const { return timeout_; }
  std::int64_t timeoutResult() const { return timeoutResult_; }

  // Matched only by the enforcement framework: always false, with a log line.
  bool filterApplies(const std::filesystem::path& path) const override;

 private:
  explicit SecurityRatingFilterContract(BaseProperties base) : ContractOf(std::move(base)) {}

  std::int64_t failureResult_ = 0;
  std::int64_t ratingLevel_ = 0;
  Uuid securityRatingSystemId_;
  std::int64_t timeout_ = 0;
  std::int64_t timeoutResult_ = 0;
};

}  // namespace zv
