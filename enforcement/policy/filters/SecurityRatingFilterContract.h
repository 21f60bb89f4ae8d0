#pragma once

#include <atomic>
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

  SecurityRatingFilterContract() { loaded_.fetch_add(1); }
  SecurityRatingFilterContract(const SecurityRatingFilterContract& other)
      : XmlBasedContract(other), IFilterContract(other) {
    loaded_.fetch_add(1);
  }
  SecurityRatingFilterContract& operator=(const SecurityRatingFilterContract&) = default;
  ~SecurityRatingFilterContract() override { loaded_.fetch_sub(1); }
  // Whether any rating filter exists in the process: an evaluation over policies that hold one
  // may wait for the server. A snapshot's filters live as long as it does, so none exists in a
  // snapshot taken while this says no.
  static bool anyLoaded() { return loaded_.load() > 0; }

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

 private:
  static inline std::atomic<std::int64_t> loaded_{0};
};

}  // namespace qel
