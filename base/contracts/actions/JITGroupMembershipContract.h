#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// Action: just-in-time membership of a local group for a number of seconds, optionally ended
// when the process exits and optionally without the sudo password prompt during it.
class JITGroupMembershipContract final : public ContractOf<JITGroupMembershipContract> {
 public:
  static constexpr std::string_view kTypeName = "JITGroupMembershipContract";
  static constexpr std::string_view kClientId = "a427554f-14a6-4540-8673-a9861545a893";
  static constexpr std::string_view kDefaultGroup = "admin";
  static constexpr std::int64_t kDefaultTimeInGroupSeconds = 300;

  static std::expected<JITGroupMembershipContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  const std::string& group() const { return group_; }
  bool removeOnExit() const { return removeOnExit_; }
  std::int64_t timeInGroupSeconds() const { return timeInGroupSeconds_; }
  bool suppressSudoPassword() const { return suppressSudoPassword_; }

 private:
  explicit JITGroupMembershipContract(BaseProperties base) : ContractOf(std::move(base)) {}

  std::string group_;
  bool removeOnExit_ = false;
  std::int64_t timeInGroupSeconds_ = kDefaultTimeInGroupSeconds;
  bool suppressSudoPassword_ = false;
};

}  // namespace zv
