#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/config/util/Uuid.h"
#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/FilterContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// An application bundle described by its folder, its name and its Info.plist values. The
// enforcement framework matches it against processes; here it is read for its fields and to tell
// whether it is the fixed filter by which the server marks a request for administrator
// privileges.
class AppBundleFilterContract final : public ContractOf<AppBundleFilterContract, FilterContract> {
 public:
  static constexpr std::string_view kTypeName = "AppBundleFilterContract";
  static constexpr std::string_view kClientId = "8559A67F-2F42-4DF1-8008-8BC17DF00A13";
  // The item id of the filter that marks a request for administrator privileges.
  static constexpr std::string_view kAdminPrivilegeRequestFilter =
      "afabede4-0ba4-4e78-8787-a6cb2cbc4fc4";

  static std::expected<AppBundleFilterContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  bool isAdminPrivilegeRequestFilter() const;

  const std::string& bundleName() const { return bundleName_; }
  // With a final separator, unless empty or a "(" pattern.
  const std::string& bundlePath() const { return bundlePath_; }
  bool bundlePathSubdir() const { return bundlePathSubdir_; }
  const std::string& infoAppCategory() const { return infoAppCategory_; }
  const std::string& infoBundleIdentifier() const { return infoBundleIdentifier_; }
  const std::string& infoBundleName() const { return infoBundleName_; }
  const std::string& infoBundleDisplayName() const { return infoBundleDisplayName_; }
  const std::string& infoBundleVersion() const { return infoBundleVersion_; }
  const std::string& infoBundleVersionShort() const { return infoBundleVersionShort_; }
  const std::string& infoExecutableFile() const { return infoExecutableFile_; }
  const std::string& infoGetInfoString() const { return infoGetInfoString_; }
  const std::string& infoMinSysVersion() const { return infoMinSysVersion_; }

  // Matched only by the enforcement framework: always false, with a log line.
  bool filterApplies(const std::filesystem::path& path) const override;

 private:
  explicit AppBundleFilterContract(BaseProperties base) : ContractOf(std::move(base)) {}

  std::string bundleName_;
  std::string bundlePath_;
  bool bundlePathSubdir_ = false;
  std::string infoAppCategory_;
  std::string infoBundleIdentifier_;
  std::string infoBundleName_;
  std::string infoBundleDisplayName_;
  std::string infoBundleVersion_;
  std::string infoBundleVersionShort_;
  std::string infoExecutableFile_;
  std::string infoGetInfoString_;
  std::string infoMinSysVersion_;
};

}  // namespace zv
