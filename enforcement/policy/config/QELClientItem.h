#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xpc/XpcCoder.h"

namespace qel {

// The categories under which allClientItems groups the items.
inline constexpr std::string_view QELClientItemTypePolicies = "Policies";
inline constexpr std::string_view QELClientItemTypeActions = "Actions";
inline constexpr std::string_view QELClientItemTypeCommands = "Commands";
inline constexpr std::string_view QELClientItemTypeFilters = "Filters";
inline constexpr std::string_view QELClientItemTypeProvisionedResources = "Provisioned Resources";

// What the self-service application lists about one client item.
struct QELClientItem {
  using Date = std::chrono::system_clock::time_point;
  using Categories = std::map<std::string, std::vector<QELClientItem>, std::less<>>;

  std::optional<std::string> name;
  std::optional<Date> lastUpdated;
  std::string itemId;

  // Every item of the client item database the shared configurator last named, by category:
  // the enabled-or-not configuration policies, then every item whose contract builds, by the
  // kind of contract. All five categories are present, possibly empty.
  static Categories allClientItems();
  // The same for the database at the logical path.
  static Categories allClientItems(const std::optional<std::string>& clientItemsDbPath,
                                   std::chrono::milliseconds busyTimeout);

  friend bool operator==(const QELClientItem&, const QELClientItem&) = default;
};

}  // namespace qel

// Between processes: "name", "lastUpdated" (seconds since 1970) and "itemId".
template <>
struct platform::XpcCoder<qel::QELClientItem> {
  static nlohmann::json encode(const qel::QELClientItem& item, XpcEncoder&);
  static std::expected<qel::QELClientItem, XpcError> decode(const nlohmann::json& json,
                                                            XpcDecoder&);
};
