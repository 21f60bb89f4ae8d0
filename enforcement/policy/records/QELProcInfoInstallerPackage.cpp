// The signing chain of an installer package, for the process record of a ".pkg" file. The
// package reader (DravikCommon) plugs in here; until it does, a package cannot be opened, which
// the record logs and answers with an empty chain.
#include "enforcement/policy/records/QELProcInfo.h"

namespace qel {

std::expected<std::vector<zv::Certificate>, std::string> QELProcInfo::installerPackageCertificates(
    const std::string&) {
  return std::unexpected("installer packages cannot be read yet");
}

}  // namespace qel
