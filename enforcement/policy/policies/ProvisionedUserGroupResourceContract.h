#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enforcement/policy/contracts/BuiltInAccount.h"
#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"
#include "enforcement/policy/policies/QELProvisionedAccount.h"

namespace qel {

// A local group the server provisions, with the accounts it includes and excludes; the
// just-in-time manager keeps the groups it manages from these.
class ProvisionedUserGroupResourceContract final : public XmlBasedContract,
                                                   public IProvisionedResourceContract {
 public:
  static constexpr std::string_view kTypeName = "ProvisionedUserGroupResourceContract";
  static constexpr std::string_view kRootPath = "/ProvisionedUserGroupResourceContract/";
  static constexpr std::string_view kClientGuid = "{2c8cdd57-ceac-4321-ad63-611e2c92231d}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }

  std::optional<std::string> accountDescription;
  // The group's name and relative id.
  std::optional<std::string> accountName;
  bool exactMembership = false;
  bool includePrimaryUser = false;
  std::int64_t relativeId = 0;
  std::vector<BuiltInAccount> includeBuiltinUsers;
  std::vector<QELProvisionedAccount> includeProvisionedUsers;
  std::vector<BuiltInAccount> excludeBuiltinUsers;
  std::vector<QELProvisionedAccount> excludeProvisionedUsers;
};

}  // namespace qel
