#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/server/catalogues/ClientItemType.h"
#include "base/server/records/ClientItemSummary.h"
#include "selfservice/core/text/DisplayLocale.h"

namespace wrenfield {

// The table's columns, each its own sort key.
enum class ClientItemColumn {
  name,         // "Name": code-point order of the NFC form, neither case-folded nor localized
  lastUpdated,  // "Last Updated": chronological
  itemId,       // "Item ID": the upper-case canonical text, plain string order
};

struct SortComparator {
  ClientItemColumn column;
  bool ascending = true;
  bool operator==(const SortComparator&) const = default;
};

// Most significant first; empty keeps the agent's order.
using SortOrder = std::vector<SortComparator>;

// A click on a column's header: the front comparator of that column reverses; another column's
// comparator moves to the front (ascending the first time).
SortOrder sortOrderAfterClick(SortOrder order, ClientItemColumn column);

struct ColumnDescription {
  std::string_view header;
  double minimumWidth;
};
const ColumnDescription& columnDescription(ClientItemColumn column);
inline constexpr double kTableMinimumWidth = 900.0;
inline constexpr std::string_view kLastUpdatedLabel = "Policies Last Updated:";

// One row as the table shows it.
struct ClientItemRow {
  zv::ClientItemSummary summary;
  std::string lastUpdated;  // the column's text, also its tooltip
  std::string itemId;       // lower-case canonical text, also its tooltip
};

// The summaries of one type as the table shows them: those in which the search text is found
// (in the name, else the upper-case id text, else the "Last Updated" text; letter case and the
// kind of space do not count; an empty search keeps all), in a stable sort by `order`.
std::vector<ClientItemRow> clientItemRows(const std::vector<zv::ClientItemSummary>& summaries,
                                          std::string_view searchText, const SortOrder& order,
                                          const DisplayLocale& locale);

// Whether rows of this type carry a "Run" button: the scheduled-job policies only.
bool hasRunButton(const zv::ClientItemType& type);

}  // namespace wrenfield
