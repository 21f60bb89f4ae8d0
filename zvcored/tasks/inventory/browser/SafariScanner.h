#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkgcheck/safari/SafariExtensionInfo.h"
#include "platform/log/Logger.h"
#include "zvcored/tasks/inventory/browser/DiscoveredBrowserExtension.h"

namespace zv::tasks {

// Reports the Safari extensions of one user, as the shared Safari extension enumerator lists
// them for the user's id: each in profile "Default", installed from "Safari", with no enabled
// state. Where the plug-in registry tool is missing (as on Linux) the list is empty.
class SafariScanner {
 public:
  // A user's short name in, the user's extensions out; callable from any thread.
  using Enumerate = std::function<std::vector<dravik::SafariExtensionInfo>(const std::string&)>;

  explicit SafariScanner(Enumerate enumerate = defaultEnumerate);

  // Looks the user's id up in the account directory (an unknown user has no extensions) and
  // asks the enumerator with its default tool runner and bundle reader.
  static std::vector<dravik::SafariExtensionInfo> defaultEnumerate(const std::string& userName);

  std::vector<DiscoveredBrowserExtension> scan(const std::string& userName) const;

 private:
  platform::Logger logger_;
  Enumerate enumerate_;
};

}  // namespace zv::tasks
