/*
 * Builds the sidebar's tree of rows from the client-item types that have entries, and gives each
 * selection a key and some a width limit. Fixed tables decide order and titles, whatever the order
 * of the input. A row that can be selected takes its key from its selection through sidebarKey;
 * group rows have a fixed key and no selection.
 */
#include "selfservice/app/window/SidebarRows.h"

#include <algorithm>

namespace wrenfield::shell {
namespace {

struct TypeRow {
  zv::ClientItemType type;
  const char* title;
};

// The client-item rows in the order and with the titles the sidebar shows.
const std::vector<TypeRow>& orderedTypes() {
  static const std::vector<TypeRow> types = {
      {zv::ClientItemType::agentPolicy(), "Policies"},
      {zv::ClientItemType::applicationAction(), "Actions"},
      {zv::ClientItemType::clientCommand(), "Commands"},
      {zv::ClientItemType::fileFilter(), "Filters"},
      {zv::ClientItemType::securityProvisionedResource(), "Provisioned Resources"},
  };
  return types;
}

const std::vector<TypeRow>& orderedPolicyTypes() {
  using Kind = zv::AgentPolicyType::Kind;
  // Two kinds share the title "Agent Configuration"; when both have entries, two rows with that
  // title appear.
  static const std::vector<TypeRow> types = {
      {zv::ClientItemType::agentPolicy(Kind::ApplicationControlPolicy), "Application Control"},
      {zv::ClientItemType::agentPolicy(Kind::RemoteScheduledClientCommand), "Scheduled Job"},
      {zv::ClientItemType::agentPolicy(Kind::ApplicationControlConfigPolicy),
       "Agent Configuration"},
      {zv::ClientItemType::agentPolicy(Kind::MacAgentConfiguration), "Agent Configuration"},
  };
  return types;
}

SidebarRow typeRow(const TypeRow& row) {
  const SidebarSelection selection{std::nullopt, row.type};
  return {sidebarKey(selection), row.title, selection, {}};
}

}  // namespace

// The root item wins when both fields are set. A selection with neither gives an empty key.
std::string sidebarKey(const SidebarSelection& selection) {
  if (selection.rootSidebarItem) {
    switch (*selection.rootSidebarItem) {
      case RootSidebarItem::general:
        return "home";
      case RootSidebarItem::controlPanel:
        return "controlPanel";
      case RootSidebarItem::policies:
        return "clientItems";
    }
  }
  if (selection.clientItemType) return selection.clientItemType->name();
  return "";
}

// For example, fileFilter and clientCommand, in that order, give Home, Control Panel and Client
// Items with the children Commands and Filters.
std::vector<SidebarRow> sidebarRows(const std::vector<zv::ClientItemType>& typesWithEntries) {
  const auto has = [&](const zv::ClientItemType& type) {
    return std::find(typesWithEntries.begin(), typesWithEntries.end(), type) !=
           typesWithEntries.end();
  };
  const SidebarSelection home{RootSidebarItem::general, std::nullopt};
  const SidebarSelection controlPanel{RootSidebarItem::controlPanel, std::nullopt};
  std::vector<SidebarRow> rows = {{sidebarKey(home), "Home", home, {}},
                                  {sidebarKey(controlPanel), "Control Panel", controlPanel, {}}};
  if (typesWithEntries.empty()) return rows;
  // This key must match what sidebarKey returns for RootSidebarItem::policies.
  SidebarRow clientItems{"clientItems", "Client Items", std::nullopt, {}};
  for (const auto& row : orderedTypes()) {
    if (!has(row.type)) continue;
    // Policies become a group with one child for each listed kind. The kinds are looked up only if
    // the input also holds the plain agentPolicy type, and the group stays even when none of them
    // matches.
    if (row.type != zv::ClientItemType::agentPolicy()) {
      clientItems.children.push_back(typeRow(row));
      continue;
    }
    SidebarRow policies{"policies", row.title, std::nullopt, {}};
    for (const auto& policyRow : orderedPolicyTypes())
      if (has(policyRow.type)) policies.children.push_back(typeRow(policyRow));
    clientItems.children.push_back(std::move(policies));
  }
  rows.push_back(std::move(clientItems));
  return rows;
}

// The limit is the screen's width, plus the sidebar's while that is shown. Any other selection,
// such as a client-item type, gives no value.
std::optional<int> navigationMaxWidth(const SidebarSelection& selection, bool sidebarShown) {
  const int sidebar = sidebarShown ? kSidebarWidth : 0;
  if (selection.rootSidebarItem == RootSidebarItem::general) return sidebar + kGeneralScreenWidth;
  if (selection.rootSidebarItem == RootSidebarItem::controlPanel)
    return sidebar + kControlPanelScreenWidth;
  return std::nullopt;
}

}  // namespace wrenfield::shell
