#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "enforcement/policy/contracts/BuiltInAccount.h"
#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"
#include "enforcement/policy/filters/UserContextFilterGroupEntry.h"

namespace qel {

// Whether the user a process runs for is one of the listed local accounts, a member of the
// listed local groups, or of the listed directory groups (any of them, or with IsAllRequired
// all of them; IsNegativeMatch turns the answer round).
class UserContextUnixFilterContract final : public XmlBasedContract, public IFilterContract {
 public:
  static constexpr std::string_view kTypeName = "UserContextUnixFilterContract";
  static constexpr std::string_view kRootPath = "/UserContextUnixFilterContract/";
  static constexpr std::string_view kClientGuid = "{4D79780B-58D0-4ADE-B84A-52F712AF4137}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }
  bool doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const override;
  std::optional<LaunchKeys> launchKeys() const override;
  // The user a process acts for: its own, or for a root process of a set-uid root executable,
  // its parent's.
  static uid_t getUsefuluidFrom(QELProcInfo& procInfo);

  bool IsAllRequired = false;
  bool IsNegativeMatch = false;
  std::vector<BuiltInAccount> BuiltinAccounts;
  std::vector<std::string> specificLocalAccountNames;
  std::vector<std::string> specificLocalGroupNames;
  std::vector<UserContextFilterGroupEntry> userContextFilterGroupEntries;

 private:
  // The directory groups the identity provider recorded for the user.
  bool handleNomadUser(const std::string& userName) const;
};

}  // namespace qel
