#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"
#include "enforcement/policy/filters/ComparableStringValue.h"

namespace qel {

// Whether the executable belongs to an application bundle of that folder and name whose
// Info.plist values pass the nine comparisons. BundleName and BundlePath are lower-cased; a
// BundlePath that is not a regular expression (beginning with "(") gets a final "/".
class AppBundleFilterContract final : public XmlBasedContract, public IFilterContract {
 public:
  static constexpr std::string_view kTypeName = "AppBundleFilterContract";
  static constexpr std::string_view kRootPath = "/AppBundleFilterContract/";
  static constexpr std::string_view kClientGuid = "{8559A67F-2F42-4DF1-8008-8BC17DF00A13}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }
  bool doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const override;
  std::optional<LaunchKeys> launchKeys() const override;

  std::optional<std::string> BundleName;
  std::optional<std::string> BundlePath;
  bool BundlePathSubdir = false;
  ComparableStringValue InfoAppCategory;
  ComparableStringValue InfoBundleIdentifier;
  ComparableStringValue InfoBundleName;
  ComparableStringValue InfoBundleDisplayName;
  ComparableStringValue InfoBundleVersion;
  ComparableStringValue InfoBundleVersionShort;
  ComparableStringValue InfoExecutableFile;
  ComparableStringValue InfoGetInfoString;
  ComparableStringValue InfoMinSysVersion;
};

}  // namespace qel
