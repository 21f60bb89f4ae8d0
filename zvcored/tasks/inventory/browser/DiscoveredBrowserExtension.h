#pragma once

#include <optional>
#include <string>

namespace zv::tasks {

// One extension a browser scanner found for one user, from which the browser extension
// inventory builds its event. An absent `isEnabled` (the browser does not say) differs from
// false: the event then has no enabled column.
struct DiscoveredBrowserExtension {
  std::string storeId;
  std::string browser;  // "Chrome", "Edge", "Firefox" or "Safari"
  std::string source;   // the store: "Chrome", "Edge", "Firefox", "Safari" or "Unknown"
  std::string userName;
  std::string browserProfile;
  std::string version;  // may be empty
  std::optional<bool> isEnabled;
  std::string installSource;  // a word of the scanner's own list
  std::optional<std::string> displayName;

  friend bool operator==(const DiscoveredBrowserExtension&,
                         const DiscoveredBrowserExtension&) = default;
};

}  // namespace zv::tasks
