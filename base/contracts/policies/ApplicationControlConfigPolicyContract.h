/*
 * Declares a read-only value object for the settings held in one client item. make() is the way to
 * obtain one: it reads the document once and returns either the filled contract or an error, and
 * the accessors then expose what was read.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// Agent-wide settings of application control; the core daemon picks the one with the highest
// priority. The one-time approval duration stays in minutes, as its element says.
class ApplicationControlConfigPolicyContract final
    : public ContractOf<ApplicationControlConfigPolicyContract> {
 public:
  static constexpr std::string_view kTypeName = "ApplicationControlConfigPolicyContract";
  static constexpr std::string_view kClientId = "00000000-0000-0000-0000-000000000000";

  // The resolver is accepted but not used, as none of these settings refers to another item.
  static std::expected<ApplicationControlConfigPolicyContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  std::int64_t priority() const { return priority_; }
  // Returned by reference, so it must not be kept longer than the contract.
  const std::string& quarantinePath() const { return quarantinePath_; }
  std::int64_t eventsInterval() const { return eventsInterval_; }
  std::int64_t jitOneTimeApprovalDuration() const { return jitOneTimeApprovalDuration_; }
  const std::vector<std::string>& pathExclusions() const { return pathExclusions_; }

 private:
  // Private, so that a contract starts from base properties already read by make().
  explicit ApplicationControlConfigPolicyContract(BaseProperties base)
      : ContractOf(std::move(base)) {}

  std::int64_t priority_ = 0;
  std::string quarantinePath_;
  std::int64_t eventsInterval_ = 0;
  std::int64_t jitOneTimeApprovalDuration_ = 0;
  std::vector<std::string> pathExclusions_;
};

}  // namespace zv
