/*
 * Checks the search, the sort and the header clicks of the client item table on five small
 * records, then the search and sort on a hundred thousand. Most tests compare only the names of
 * the resulting rows, in order, which shows both what was kept and how it was sorted. An empty
 * sort order leaves the rows in the order of the input.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "selfservice/core/screens/clientitems/ClientItemTable.h"

namespace wrenfield {
namespace {

using namespace std::chrono;
using zv::ClientItemSummary;

// Locale and time zone are fixed because the date texts, which the search also reads, depend on
// both.
const DisplayLocale kUs{"en_US", "UTC"};
const system_clock::time_point kJanuary = sys_days{2024y / January / 31} + 8h + 15min;
const system_clock::time_point kMarch = sys_days{2025y / March / 14} + 21h + 26min + 53s;

ClientItemSummary summary(std::string name, std::string_view id, system_clock::time_point date) {
  return ClientItemSummary(*zv::Uuid::parse(id), std::move(name), date,
                           ClientItemSummary::Status::Summary);
}

// Only two dates occur, so a sort by date has ties that show whether it is stable. Two names
// differ in letter case alone, and the first characters of the ids give an order unlike that of
// the names.
const std::vector<ClientItemSummary> kSummaries = {
    summary("block chat", "3F2504E0-4F89-11D3-9A0C-0305E82C3301", kJanuary),
    summary("Allow Editors", "0A000000-0000-0000-0000-000000000002", kMarch),
    summary("\u00C9diteur", "CC000000-0000-0000-0000-000000000003", kJanuary),
    summary("Backup", "BB000000-0000-0000-0000-000000000004", kMarch),
    summary("allow editors", "1A000000-0000-0000-0000-000000000005", kJanuary),
};

std::vector<std::string> names(const std::vector<ClientItemRow>& rows) {
  std::vector<std::string> shown;
  for (const auto& row : rows) shown.push_back(row.summary.name());
  return shown;
}

TEST(ClientItemTableTest, TheSearchFindsNamesIdsAndDatesWhateverTheCase) {
  struct Case {
    std::string search;
    std::vector<std::string> shown;
  };
  // One search text is tried on names, ids and dates alike. The id is found from a part or the
  // whole, in lower case although its searched form is upper case, and the date rows match both
  // March records.
  const std::vector<Case> cases = {
      {"", {"block chat", "Allow Editors", "\u00C9diteur", "Backup", "allow editors"}},
      {"ALLOW", {"Allow Editors", "allow editors"}},
      {"4f89-11d3", {"block chat"}},
      {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", {"block chat"}},
      {"mar 14, 2025", {"Allow Editors", "Backup"}},
      {"9:26:53 pm", {"Allow Editors", "Backup"}},  // a typed space, a narrow one in the text
      {"\u00E9dit", {"\u00C9diteur"}},
      {"E\u0301DIT", {"\u00C9diteur"}},  // decomposed and upper case
      {"nothing like it", {}},
  };
  for (const auto& [search, shown] : cases)
    EXPECT_EQ(names(clientItemRows(kSummaries, search, {}, kUs)), shown) << search;
}

TEST(ClientItemTableTest, RowsCarryTheColumnsTexts) {
  const auto rows = clientItemRows(kSummaries, "block", {}, kUs);
  ASSERT_EQ(rows.size(), 1u);
  // The row shows the id in lower case, though it was parsed from upper-case text.
  EXPECT_EQ(rows[0].itemId, "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  EXPECT_EQ(rows[0].lastUpdated, "Jan 31, 2024, 8:15:00\u202FAM");
}

TEST(ClientItemTableTest, SortsAreStableAndNamesGoInCodePointOrder) {
  using C = ClientItemColumn;
  struct Case {
    const char* name;
    SortOrder order;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"the agent's order",
       {},
       {"block chat", "Allow Editors", "\u00C9diteur", "Backup", "allow editors"}},
      {"by name: B before a",
       {{C::name, true}},
       {"Allow Editors", "Backup", "allow editors", "block chat", "\u00C9diteur"}},
      {"by name, descending",
       {{C::name, false}},
       {"\u00C9diteur", "block chat", "allow editors", "Backup", "Allow Editors"}},
      {"by date, ties in the agent's order",
       {{C::lastUpdated, true}},
       {"block chat", "\u00C9diteur", "allow editors", "Allow Editors", "Backup"}},
      {"by date descending, ties still in the agent's order",
       {{C::lastUpdated, false}},
       {"Allow Editors", "Backup", "block chat", "\u00C9diteur", "allow editors"}},
      {"by date, then by name descending",
       {{C::lastUpdated, true}, {C::name, false}},
       {"\u00C9diteur", "block chat", "allow editors", "Backup", "Allow Editors"}},
      {"by id text",
       {{C::itemId, true}},
       {"Allow Editors", "allow editors", "block chat", "Backup", "\u00C9diteur"}},
  };
  for (const auto& [name, order, shown] : cases)
    EXPECT_EQ(names(clientItemRows(kSummaries, "", order, kUs)), shown) << name;

  // A decomposed name sorts as its composed form.
  const std::vector<ClientItemSummary> accents = {
      summary("E\u0301", "00000000-0000-0000-0000-000000000001", kJanuary),
      summary("F", "00000000-0000-0000-0000-000000000002", kJanuary),
      summary("\u00C8", "00000000-0000-0000-0000-000000000003", kJanuary)};
  // The first name composes to U+00C9, one past the U+00C8 of the third, so it comes last.
  // Compared as written it would begin with a plain E and come before F.
  EXPECT_EQ(names(clientItemRows(accents, "", {{C::name, true}}, kUs)),
            (std::vector<std::string>{"F", "\u00C8", "E\u0301"}));
}

TEST(ClientItemTableTest, AHeaderClickMovesOrReversesItsComparator) {
  using C = ClientItemColumn;
  SortOrder order;
  // The first click starts from an empty order and adds the column ascending.
  order = sortOrderAfterClick(order, C::name);
  EXPECT_EQ(order, (SortOrder{{C::name, true}}));
  order = sortOrderAfterClick(order, C::name);
  EXPECT_EQ(order, (SortOrder{{C::name, false}}));
  // The new column goes to the front, and the name stays behind it as the tie-breaker, still
  // descending.
  order = sortOrderAfterClick(order, C::itemId);
  EXPECT_EQ(order, (SortOrder{{C::itemId, true}, {C::name, false}}));
  // The name returns to the front without reversing; it would take another click to turn it
  // ascending.
  order = sortOrderAfterClick(order, C::name);
  EXPECT_EQ(order, (SortOrder{{C::name, false}, {C::itemId, true}}));
  EXPECT_EQ(columnDescription(C::lastUpdated).header, "Last Updated");
  EXPECT_EQ(columnDescription(C::itemId).minimumWidth, 300.0);
}

TEST(ClientItemTableTest, OnlyScheduledJobsHaveARunButton) {
  using zv::AgentPolicyType;
  using zv::ClientItemType;
  EXPECT_TRUE(hasRunButton(
      ClientItemType::agentPolicy(AgentPolicyType::Kind::RemoteScheduledClientCommand)));
  // An agent policy without that kind does not count, so the type alone is not enough.
  EXPECT_FALSE(hasRunButton(ClientItemType::agentPolicy()));
  EXPECT_FALSE(
      hasRunButton(ClientItemType::agentPolicy(AgentPolicyType::Kind::ApplicationControlPolicy)));
  EXPECT_FALSE(hasRunButton(ClientItemType::clientCommand()));
}

TEST(ClientItemTableTest, AHundredThousandHostileRowsAreSearchedAndSorted) {
  // The text holds control characters, a right-to-left override and the byte FF, which cannot
  // occur in UTF-8, so the name has to be repaired before it is normalized.
  std::string hostile;
  while (hostile.size() < 64 * 1024) hostile += "<i>\x01\n\xff\u202E";
  std::vector<ClientItemSummary> many;
  for (int i = 0; i < 100000; ++i) {
    // Every thousandth item, from 0 to 99000, gets the long name, which makes 100 of them. The
    // dates are an hour apart, so no two are equal.
    many.emplace_back(zv::Uuid::random(), i % 1000 == 0 ? hostile : "item " + std::to_string(i),
                      system_clock::time_point{} + hours(i), ClientItemSummary::Status::Summary);
  }
  const auto started = steady_clock::now();
  // The upper-case search finds the lower-case <i> of the long names; the other names, the ids and
  // the dates contain no such text.
  const auto rows = clientItemRows(many, "<I>", {{ClientItemColumn::name, true}}, kUs);
  EXPECT_EQ(rows.size(), 100u);
  // The limit covers the search and the sort by name above, not the sort by date that follows.
  EXPECT_LT(steady_clock::now() - started, seconds(30));
  EXPECT_EQ(clientItemRows(many, "", {{ClientItemColumn::lastUpdated, false}}, kUs).size(),
            100000u);
}

}  // namespace
}  // namespace wrenfield
