/*
 * Declares a filter contract whose configured groups are compared with those in the user's stored
 * identity-provider token. It can be evaluated for a process or for its parent.
 */
#pragma once

#include <string_view>
#include <vector>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"
#include "enforcement/policy/filters/JamfConnectGroupIdAndName.h"

namespace qel {

// Whether the identity provider reported the process's user in one of the listed groups.
class JamfConnectUserContextFilterContract final : public XmlBasedContract, public IFilterContract {
 public:
  static constexpr std::string_view kTypeName = "JamfConnectUserContextFilterContract";
  static constexpr std::string_view kRootPath = "/JamfConnectUserContextFilterAgentContract/";
  static constexpr std::string_view kClientGuid = "{4D12D48D-B480-4BEA-BBAB-91B85383E47D}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }
  bool doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const override;

  // Filled while the contract's XML is read, already lower-cased. One matching entry is enough,
  // and an empty list matches nothing.
  std::vector<JamfConnectGroupIdAndName> groupIdAndNames;
};

}  // namespace qel
