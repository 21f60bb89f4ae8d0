#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// Whether the process's command line equals (Option 0), contains (1) or matches as a regular
// expression (2) the Commandline, which is kept as written.
class CommandlineFilterContract final : public XmlBasedContract, public IFilterContract {
 public:
  static constexpr std::string_view kTypeName = "CommandlineFilterContract";
  static constexpr std::string_view kRootPath = "/CommandlineFilterContract/";
  static constexpr std::string_view kClientGuid = "{6711EB0C-8765-4159-945D-2FBBB619DD1A}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }
  bool doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const override;
  std::optional<LaunchKeys> launchKeys() const override;

  std::optional<std::string> Commandline;
  std::int64_t Option = 0;
};

}  // namespace qel
