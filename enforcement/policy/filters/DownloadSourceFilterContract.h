#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// Whether the executable was downloaded at all (ExistenceCheck) or from an origin that equals
// (CompareOption 0), contains (1) or matches as a regular expression (2) the lower-cased Host.
class DownloadSourceFilterContract final : public XmlBasedContract, public IFilterContract {
 public:
  static constexpr std::string_view kTypeName = "DownloadSourceFilterContract";
  static constexpr std::string_view kRootPath = "/DownloadSourceFilterContract/";
  static constexpr std::string_view kClientGuid = "{B91747F3-C969-441A-B044-E6381A487FB5}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }
  bool doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const override;
  std::optional<LaunchKeys> launchKeys() const override;

  std::int64_t CompareOption = 0;
  bool ExistenceCheck = false;
  std::optional<std::string> Host;
};

}  // namespace qel
