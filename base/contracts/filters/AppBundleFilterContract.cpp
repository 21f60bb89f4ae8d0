/*
 * Reads an application bundle filter from XML and answers whether it is the fixed
 * administrator-request filter. Matching against a path is not done here: that call goes to a
 * shared helper.
 */
#include "base/contracts/filters/AppBundleFilterContract.h"

#include "base/config/util/StringHelpers.h"
#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<AppBundleFilterContract, XmlBasedContractError> AppBundleFilterContract::make(
    const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  AppBundleFilterContract contract(std::move(*base));
  contract.bundleName_ = reader.textOrEmpty("BundleName");
  // The separator is added while parsing, so readers get "/Applications/" for "/Applications" and
  // need not add it themselves.
  contract.bundlePath_ = withFinalPathSeparator(reader.textOrEmpty("BundlePath"));
  contract.bundlePathSubdir_ = reader.booleanValue("BundlePathSubdir");
  contract.infoAppCategory_ = reader.textOrEmpty("InfoAppCategory");
  contract.infoBundleIdentifier_ = reader.textOrEmpty("InfoBundleIdentifier");
  contract.infoBundleName_ = reader.textOrEmpty("InfoBundleName");
  contract.infoBundleDisplayName_ = reader.textOrEmpty("InfoBundleDisplayName");
  contract.infoBundleVersion_ = reader.textOrEmpty("InfoBundleVersion");
  contract.infoBundleVersionShort_ = reader.textOrEmpty("InfoBundleVersionShort");
  contract.infoExecutableFile_ = reader.textOrEmpty("InfoExecutableFile");
  contract.infoGetInfoString_ = reader.textOrEmpty("InfoGetInfoString");
  contract.infoMinSysVersion_ = reader.textOrEmpty("InfoMinSysVersion");
  return contract;
}

bool AppBundleFilterContract::isAdminPrivilegeRequestFilter() const {
  // The item id alone decides; a filter with identical bundle fields but another id gives false.
  return itemId() == uuidLiteral(kAdminPrivilegeRequestFilter);
}

bool AppBundleFilterContract::filterApplies(const std::filesystem::path&) const {
  // The path is unnamed because it has no influence on the result; the type name tells the helper
  // which contract was asked.
  return invokedUnexpectedly(kTypeName);
}

}  // namespace zv
