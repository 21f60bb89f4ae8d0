#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/server/catalogues/ClientItemType.h"

namespace wrenfield::shell {

// The sidebar's root entries; the title is what the row shows.
enum class RootSidebarItem { general, controlPanel, policies };

// What a navigation row selects: a root entry or a client-item type, never both.
struct SidebarSelection {
  std::optional<RootSidebarItem> rootSidebarItem;
  std::optional<zv::ClientItemType> clientItemType;

  bool operator==(const SidebarSelection&) const = default;
};

// One row of the sidebar: navigation rows select, group rows only hold their children.
struct SidebarRow {
  std::string key;  // stable name of the row, for finding it
  std::string title;
  std::optional<SidebarSelection> selection;  // absent on group rows
  std::vector<SidebarRow> children;
};

// The rows for the client-item types that have an entry in the agent state (an entry with an
// empty list still gets its row): Home, Control Panel, then the Client Items group once any
// type has an entry, with the Policies group inside it.
std::vector<SidebarRow> sidebarRows(const std::vector<zv::ClientItemType>& typesWithEntries);

// The key of the row that selects `selection`.
std::string sidebarKey(const SidebarSelection& selection);

// Widths in device-independent pixels.
inline constexpr int kSidebarWidth = 215;
inline constexpr int kGeneralScreenWidth = 600;
inline constexpr int kControlPanelScreenWidth = 450;

// The detail's fixed width (with the sidebar when it is shown) on Home and Control Panel; other
// selections leave the width free.
std::optional<int> navigationMaxWidth(const SidebarSelection& selection, bool sidebarShown);

}  // namespace wrenfield::shell
