/*
 * Runs the default enumerator for one user and wraps each result, in order, in a shared read-only
 * object.
 */
#include "pkgcheck/safari/ZVCSafariExtensionEnumerator.h"

#include "pkgcheck/safari/SafariExtensionEnumerator.h"

namespace dravik {

std::vector<std::shared_ptr<ZVCSafariExtensionInfo>>
ZVCSafariExtensionEnumerator::installedExtensionsForUID(std::uint32_t uid) {
  const SafariExtensionEnumerator enumerator(SafariExtensionEnumerator::defaultRunPluginkit,
                                             SafariExtensionEnumerator::defaultReadAppexInfo);
  std::vector<std::shared_ptr<ZVCSafariExtensionInfo>> result;
  // std::make_shared could not reach the private constructor, which is open to this class as a
  // friend.
  for (auto& info : enumerator.enumerate(uid))
    result.push_back(
        std::shared_ptr<ZVCSafariExtensionInfo>(new ZVCSafariExtensionInfo(std::move(info))));
  return result;
}

}  // namespace dravik
