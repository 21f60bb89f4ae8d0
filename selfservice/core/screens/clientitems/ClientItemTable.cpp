/*
 * Filters and sorts the client items for the table and keeps the sort order that header clicks
 * build up. sortOrderAfterClick yields the list of comparators that clientItemRows later applies,
 * the front one first. Rows are filtered before they are sorted, so dropped ones cost no sort key.
 * Names are compared by a normalized key, the other columns by their values rather than their
 * shown texts.
 */
#include "selfservice/core/screens/clientitems/ClientItemTable.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <algorithm>
#include <numeric>

#include "base/config/util/Utf8.h"
#include "selfservice/core/text/DateFormats.h"
#include "selfservice/core/text/SearchFolding.h"

namespace wrenfield {

namespace {

// The name's sort key: its NFC form, whose UTF-8 bytes order as its code points do.
std::string nameKey(std::string_view name) {
  // The fallbacks below return this text, so a name has a sort key even when ICU reports an error.
  const std::string text = zv::wellFormedUtf8(name);
  UErrorCode status = U_ZERO_ERROR;
  const auto* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || !nfc) return text;
  std::string key;
  icu::StringByteSink<std::string> sink(&key);
  nfc->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                     nullptr, status);
  // After a failure key may be empty or incomplete, so it is not used.
  return U_SUCCESS(status) ? key : text;
}

template <typename T>
int compareValues(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

SortOrder sortOrderAfterClick(SortOrder order, ClientItemColumn column) {
  // Only the front column reverses; the comparators behind it stay as they are.
  if (!order.empty() && order.front().column == column) {
    order.front().ascending = !order.front().ascending;
    return order;
  }
  SortComparator comparator{column, true};
  const auto found = std::find_if(order.begin(), order.end(),
                                  [&](const SortComparator& c) { return c.column == column; });
  if (found != order.end()) {
    // A column that returns to the front keeps its last direction: with item ID ascending before
    // name descending, a click on the name gives name descending, then item ID ascending. It is
    // copied before the erase, which invalidates the iterator.
    comparator = *found;
    order.erase(found);
  }
  order.insert(order.begin(), comparator);
  return order;
}

const ColumnDescription& columnDescription(ClientItemColumn column) {
  static const ColumnDescription name{"Name", 300.0};
  static const ColumnDescription lastUpdated{"Last Updated", 150.0};
  static const ColumnDescription itemId{"Item ID", 300.0};
  switch (column) {
    case ClientItemColumn::name:
      return name;
    case ClientItemColumn::lastUpdated:
      return lastUpdated;
    case ClientItemColumn::itemId:
      break;
  }
  return itemId;
}

std::vector<ClientItemRow> clientItemRows(const std::vector<zv::ClientItemSummary>& summaries,
                                          std::string_view searchText, const SortOrder& order,
                                          const DisplayLocale& locale) {
  const DateFormatter dates(DateFormatter::Style::table, locale);
  const std::string query = foldedForSearch(searchText);
  std::vector<ClientItemRow> rows;
  for (const auto& summary : summaries) {
    // Formatted before the test because the search also looks in this text; a kept row then takes
    // it over.
    std::string lastUpdated = dates.format(summary.lastModified());
    // The first text that holds the search decides; the id is searched in its upper-case form.
    const bool kept = query.empty() || containsFolded(summary.name(), query) ||
                      containsFolded(summary.itemId().uuidString(), query) ||
                      containsFolded(lastUpdated, query);
    if (kept) rows.push_back({summary, std::move(lastUpdated), summary.itemId().lowercaseString()});
  }
  if (order.empty() || rows.size() < 2) return rows;

  // Keys are made only when some comparator uses the name, and once per row instead of at each
  // comparison.
  const bool byName = std::any_of(order.begin(), order.end(), [](const SortComparator& c) {
    return c.column == ClientItemColumn::name;
  });
  std::vector<std::string> names;
  if (byName) {
    names.reserve(rows.size());
    for (const auto& row : rows) names.push_back(nameKey(row.summary.name()));
  }
  const auto compareOn = [&](ClientItemColumn column, std::size_t a, std::size_t b) {
    switch (column) {
      case ClientItemColumn::name:
        return compareValues(names[a], names[b]);
      case ClientItemColumn::lastUpdated:
        return compareValues(rows[a].summary.lastModified(), rows[b].summary.lastModified());
      case ClientItemColumn::itemId:
        break;
    }
    // Upper-case text orders as the GUID's bytes do.
    return compareValues(rows[a].summary.itemId(), rows[b].summary.itemId());
  };
  // Indices are sorted in place of the rows, so names[i] keeps belonging to rows[i] during the
  // sort.
  std::vector<std::size_t> indices(rows.size());
  std::iota(indices.begin(), indices.end(), 0);
  std::stable_sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) {
    for (const auto& comparator : order) {
      const int compared = compareOn(comparator.column, a, b);
      // Descending flips the test instead of reversing the finished list, so ties keep their
      // incoming order in both directions.
      if (compared != 0) return comparator.ascending ? compared < 0 : compared > 0;
    }
    // Equal rows must compare false both ways, or the order would not be the strict one that
    // stable_sort requires.
    return false;
  });
  std::vector<ClientItemRow> sorted;
  sorted.reserve(rows.size());
  // Each index occurs once, so no row is read after it was moved from.
  for (const auto index : indices) sorted.push_back(std::move(rows[index]));
  return sorted;
}

bool hasRunButton(const zv::ClientItemType& type) {
  return type ==
         zv::ClientItemType::agentPolicy(zv::AgentPolicyType::Kind::RemoteScheduledClientCommand);
}

}  // namespace wrenfield
