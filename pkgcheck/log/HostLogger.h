#pragma once

#include <string>
#include <string_view>

#include "platform/log/Logger.h"

namespace dravik {

// The library writes into the log of the program that loaded it: the subsystem is the host
// program's bundle identifier, or "default" when it has none.
inline constexpr std::string_view kPackageLogCategory = "pkgfile";
inline constexpr std::string_view kSafariExtensionLogCategory = "safariextensionenumerator";

platform::Logger hostLogger(std::string_view category);

}  // namespace dravik
