#pragma once

#include <cstdint>
#include <map>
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
  // Asks the server through the web client registered in the service container, once per
  // call. An answer code other than 0 or 1 throws, which ends the evaluation.
  bool doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const override;
  // 1 to 10 seconds.
  std::int64_t getTimeoutInSeconds() const;
  // The system id and each hash (algorithm id, Base64 digest) as JSON.
  std::string generateHttpBodyWithFileHashes(
      const std::map<std::string, std::string>& hashes) const;
  bool responseForError(std::int64_t code) const;

  std::optional<std::string> SecurityRatingSystemId;
  std::int64_t RatingLevel = 0;
  std::int64_t Timeout = 0;
  std::int64_t TimeoutResult = 0;
  std::int64_t FailureResult = 0;
};

}  // namespace qel
