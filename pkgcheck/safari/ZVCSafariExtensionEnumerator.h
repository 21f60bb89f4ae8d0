#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pkgcheck/safari/ZVCSafariExtensionInfo.h"

namespace dravik {

// The enforcement family's way to list a user's Safari extensions with the default tool runner
// and Info.plist reader.
class ZVCSafariExtensionEnumerator {
 public:
  // Same order as SafariExtensionEnumerator::enumerate; empty (never absent) when there is none.
  static std::vector<std::shared_ptr<ZVCSafariExtensionInfo>> installedExtensionsForUID(
      std::uint32_t uid);
};

}  // namespace dravik
