#pragma once

#include <cstdint>
#include <string_view>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// Whether the executable is a Mach-O executable (FileTypeCompare 2). Its "FileType" element
// holds the Mach-O file-type resource id and the value; another resource id refuses the item.
class MachOFilterContract final : public XmlBasedContract, public IFilterContract {
 public:
  static constexpr std::string_view kTypeName = "MachOFilterContract";
  static constexpr std::string_view kRootPath = "/MachOHeaderFilterContract/";
  static constexpr std::string_view kClientGuid = "{E0AC0087-0082-40F2-9B46-A5A1838B2EF0}";
  static constexpr std::string_view kFileTypeResourceId = "f298c7c2-505b-4c69-8cad-4f7ad8054f58";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }
  bool doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const override;
  std::optional<LaunchKeys> launchKeys() const override;

  std::int64_t FileTypeCompare = 0;
};

}  // namespace qel
