/*
 * Declares a filter that looks for one named entitlement in the signature of the process's own
 * executable and answers no match when asked about the parent.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// Whether the executable's signature grants the entitlement.
class CodesignEntitlementsFilterContract final : public XmlBasedContract, public IFilterContract {
 public:
  static constexpr std::string_view kTypeName = "CodesignEntitlementsFilterContract";
  static constexpr std::string_view kRootPath = "/CodesignEntitlementsFilterContract/";
  static constexpr std::string_view kClientGuid = "{545194CC-29B2-4475-B6CA-294A5D1B523C}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }
  bool doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const override;

  // Compared as written in the policy. When absent, doesFilterApply still reads the signature but
  // ends in no match.
  std::optional<std::string> entitlement;
};

}  // namespace qel
