#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// The local group a user joins for a limited time: whether the membership ends with the
// process, how long it lasts and whether sudo stops asking for the password meanwhile. Without
// a "Group" element the group is "admin" (an empty element stays empty); a time of 0 (absent,
// zero or not a number) is 300 seconds; both defaults are logged as errors.
class JITGroupMembershipContract final : public XmlBasedContract,
                                         public IApplicationActionContract {
 public:
  static constexpr std::string_view kTypeName = "JITGroupMembershipContract";
  static constexpr std::string_view kRootPath = "/JITGroupMembershipContract/";
  static constexpr std::string_view kClientGuid = "{a427554f-14a6-4540-8673-a9861545a893}";
  static constexpr std::string_view kDefaultGroup = "admin";
  static constexpr std::uint64_t kDefaultTimeInGroupSec = 300;
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }

  std::string group;
  bool removeOnExit = false;
  std::uint64_t timeInGroupSec = kDefaultTimeInGroupSec;
  bool suppressSudoPassword = false;
};

}  // namespace qel
