#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// Moves the file away: to FilePath, or with UseDefaultPath to the configuration policy's
// quarantine folder.
class QuarantineFileContract final : public XmlBasedContract, public IApplicationActionContract {
 public:
  static constexpr std::string_view kTypeName = "QuarantineFileContract";
  static constexpr std::string_view kRootPath = "/QuarantineFileContract/";
  static constexpr std::string_view kClientGuid = "{34F7F80B-8618-4166-98B8-735BF5E1DB57}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }

  std::optional<std::string> FilePath;
  bool UseDefaultPath = false;
};

}  // namespace qel
