#pragma once

#include <string_view>
#include <vector>

#include "enforcement/policy/contracts/BuiltInAccount.h"
#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// Whether the file's owner or group is one of the listed local accounts (or, with
// IsNegativeMatch, is none of them).
class FileOwnerUnixFilterContract final : public XmlBasedContract, public IFilterContract {
 public:
  static constexpr std::string_view kTypeName = "FileOwnerUnixFilterContract";
  static constexpr std::string_view kRootPath = "/FileOwnerUnixFilterContract/";
  static constexpr std::string_view kClientGuid = "{6430A1EC-6EC1-4357-8FBB-61BF15E8E191}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }
  bool doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const override;
  std::optional<LaunchKeys> launchKeys() const override;

  bool IsNegativeMatch = false;
  std::vector<BuiltInAccount> OwnerAccounts;
  std::vector<BuiltInAccount> GroupAccounts;
};

}  // namespace qel
