#pragma once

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

  bool IsAllRequired = false;
  bool IsNegativeMatch = false;
  std::vector<BuiltInAccount> BuiltinAccounts;
  std::vector<std::string> specificLocalAccountNames;
  std::vector<std::string> specificLocalGroupNames;
  std::vector<UserContextFilterGroupEntry> userContextFilterGroupEntries;
};

}  // namespace qel
