#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// The question a user answers to justify a command line.
class CommandLineJustificationContract final : public XmlBasedContract,
                                               public IApplicationActionContract {
 public:
  static constexpr std::string_view kTypeName = "CommandLineJustificationContract";
  static constexpr std::string_view kRootPath = "/CommandLineJustificationContract/";
  static constexpr std::string_view kClientGuid = "{e5909e00-b87e-4cf3-83fa-1fe7a1844006}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }

  std::optional<std::string> question;
  // Not read from the XML: a shared contract never carries the policy it was applied for.
  std::optional<std::string> policyId;
};

}  // namespace qel
