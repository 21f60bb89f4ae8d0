/*
 * Declares a filter whose condition is a configured path on disk, so it ties a policy to the state
 * of the machine rather than to the launched program.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// Whether a file exists at FilePath, exactly as written (no case folding, no "/" added).
class FileExistenceFilterContract final : public XmlBasedContract, public IFilterContract {
 public:
  static constexpr std::string_view kTypeName = "FileExistenceFilterContract";
  static constexpr std::string_view kRootPath = "/FileExistenceFilterContract/";
  static constexpr std::string_view kClientGuid = "{3A3AEA36-A186-4DE9-BECB-A12687B5704B}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }
  bool doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const override;

  // Unset and empty count alike: doesFilterApply logs an error and reports no match.
  std::optional<std::string> FilePath;
};

}  // namespace qel
