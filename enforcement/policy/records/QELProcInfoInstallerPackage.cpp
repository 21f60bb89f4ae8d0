// The signing chain of an installer package, for the process record of a ".pkg" file: the
// certificates of the package's own signature element, leaf first, read by the package reader.
#include "enforcement/policy/records/QELProcInfo.h"
#include "pkgcheck/package/InstallerPackage.h"

namespace qel {

std::expected<std::vector<zv::Certificate>, std::string> QELProcInfo::installerPackageCertificates(
    const std::string& path) {
  auto package = dravik::ZVCInstallerPackage::create(path);
  if (!package) return std::unexpected(package.error().description());
  return (*package)->getSigningCertificates();
}

}  // namespace qel
