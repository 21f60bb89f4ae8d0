/*
 * Turns raw facts about an extension into the words of the report, with "Unknown" for whatever is
 * not recognised.
 */
#include "zvcored/tasks/inventory/browser/ChromiumInstallSource.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace zv::tasks {

std::optional<std::string> ChromiumInstallSource::resolve(std::optional<std::int64_t> location,
                                                          bool fromWebStore) {
  // A missing location counts as 0, which no case lists, so it gives "Unknown". The web-store flag
  // matters only for locations 1 and 6.
  switch (location.value_or(0)) {
    case 1:
    case 6:
      return fromWebStore ? "WebStore" : "Sideloaded";
    case 2:
    case 3:
      return "Sideloaded";
    case 4:
    case 8:
      return "DevMode";
    case 5:
    case 10:
      return std::nullopt;
    case 7:
    case 9:
      return "Enterprise";
    default:
      return "Unknown";
  }
}

std::string SourceResolver::resolve(const std::optional<std::string>& updateUrl) {
  if (!updateUrl || updateUrl->empty()) return "Unknown";
  std::string lower = *updateUrl;
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The first host found wins, in this order.
  for (const auto& [host, store] : {std::pair{kChromeHost, "Chrome"}, std::pair{kEdgeHost, "Edge"},
                                    std::pair{kFirefoxHost, "Firefox"}})
    if (lower.find(host) != std::string::npos) return store;
  return "Unknown";
}

}  // namespace zv::tasks
