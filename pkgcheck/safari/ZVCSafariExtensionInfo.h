#pragma once

#include <memory>
#include <vector>

#include "pkgcheck/safari/SafariExtensionInfo.h"

namespace dravik {

// One Safari extension as the enforcement family reads it: the five values, read-only.
class ZVCSafariExtensionInfo {
 public:
  const std::string& appexPath() const { return info_.appexPath; }
  const std::string& bundleId() const { return info_.bundleId; }
  const std::string& version() const { return info_.version; }
  const std::string& pointIdentifier() const { return info_.pointIdentifier; }
  const std::optional<std::string>& displayName() const { return info_.displayName; }

 private:
  friend class ZVCSafariExtensionEnumerator;
  explicit ZVCSafariExtensionInfo(SafariExtensionInfo info) : info_(std::move(info)) {}

  SafariExtensionInfo info_;
};

}  // namespace dravik
