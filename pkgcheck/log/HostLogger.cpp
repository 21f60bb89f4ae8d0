/*
 * Makes loggers by category; the subsystem name is looked up on the first call and kept.
 */
#include "pkgcheck/log/HostLogger.h"

#include "base/config/names/AppInfo.h"

namespace dravik {

platform::Logger hostLogger(std::string_view category) {
  static const std::string subsystem =
      zv::AppInfo().entry("CFBundleIdentifier").value_or("default");
  return platform::Logger(subsystem, std::string(category));
}

}  // namespace dravik
