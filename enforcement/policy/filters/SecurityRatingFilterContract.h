#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// Whether the management server's reputation service rates the executable at RatingLevel.
// Timeout is in milliseconds; TimeoutResult and FailureResult are the answer codes when the
// rating cannot be had (0 matches, 1 does not).
class SecurityRatingFilterContract final : public XmlBasedContract, public IFilterContract {
 public:
  static constexpr std::string_view kTypeName = "SecurityRatingFilterContract";
  static constexpr std::string_view kRootPath = "/SecurityRatingFilterContract/";
  static constexpr std::string_view kClientGuid = "{7D57706D-B2FF-437D-8354-9A3094FF7EE2}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }

  std::optional<std::string> SecurityRatingSystemId;
  std::int64_t RatingLevel = 0;
  std::int64_t Timeout = 0;
  std::int64_t TimeoutResult = 0;
  std::int64_t FailureResult = 0;
};

}  // namespace qel
