#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zv::tasks {

// How a Chromium-family browser says an extension came to be installed, from the install
// location and web-store flag of its preferences.
struct ChromiumInstallSource {
  // "WebStore", "Sideloaded", "DevMode", "Enterprise" or "Unknown"; nothing for an extension
  // built into the browser (locations 5 and 10), which is not reported.
  static std::optional<std::string> resolve(std::optional<std::int64_t> location,
                                            bool fromWebStore);
};

// The store an extension's update address points at: "Chrome", "Edge", "Firefox" or "Unknown",
// by the store's host anywhere in the address, in any letter case.
struct SourceResolver {
  static constexpr const char* kChromeHost = "clients2.google.com";
  static constexpr const char* kEdgeHost = "edge.microsoft.com";
  static constexpr const char* kFirefoxHost = "addons.mozilla.org";

  static std::string resolve(const std::optional<std::string>& updateUrl);
};

}  // namespace zv::tasks
