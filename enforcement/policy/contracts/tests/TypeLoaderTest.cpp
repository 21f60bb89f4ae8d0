/*
 * Checks how TypeLoader finds client items by id and how a policy fares when the items it refers
 * to are missing, cyclic, too deep or too many. The fixture fills a temporary SQLite database with
 * deny actions, a chain of parent filters, two cycles and one item of an unregistered kind. Tests
 * go in by two doors: load asks the loader for a list of ids, while policyWith builds a policy P
 * from XML and lets its references be fetched from the same database. Most failures are not errors
 * but a null policy or a shorter list, so the log lines are checked as well.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/config/database/SqliteDatabase.h"
#include "enforcement/policy/contracts/TypeLoader.h"
#include "enforcement/policy/contracts/tests/ContractFixtures.h"
#include "enforcement/policy/filters/ParentProcessFilterContract.h"
#include "enforcement/policy/policies/ApplicationControlPolicyContract.h"
#include "testing/support/ClientItemFixtureDatabase.h"
#include "testing/support/TestRoot.h"

namespace {

using contract_tests::clientGuidOf;
using contract_tests::idList;
using contract_tests::itemWithId;
using Item = testing_support::ClientItemFixtureDatabase::Item;

constexpr const char* kPolicy = "ApplicationControlPolicyContract";
constexpr const char* kDeny = "DenyExecuteContract";
constexpr const char* kParent = "ParentProcessFilterContract";

// Builds a database row for an item. The guid goes both into the row, where lookups match it, and
// into the XML as the item's own id, so the two agree in spelling, braces and case.
Item row(std::string_view type, std::string guid, std::string body = "") {
  return Item{guid, clientGuidOf(type), "", itemWithId(type, guid, body)};
}

// A parent-process filter whose mandatory list names the others.
Item parentFilter(std::string guid, std::initializer_list<std::string_view> references) {
  return row(kParent, std::move(guid), idList("ManditoryFilterIds", references));
}

// The rows cover three spellings of an id: plain upper case, braced, and lower case. Short names
// such as C1 or SELF serve as ids in the reference graphs, since lookups do not need a well-formed
// guid.
class TypeLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database.add({
        row(kDeny, "AAAAAAAA-0000-4000-8000-000000000001"),
        row(kDeny, "{AAAAAAAA-0000-4000-8000-000000000002}"),
        row(kDeny, "aaaaaaaa-0000-4000-8000-000000000003"),
        // A chain of references, each naming the next: C1 to C9.
        parentFilter("C1", {"C2"}),
        parentFilter("C2", {"C3"}),
        parentFilter("C3", {"C4"}),
        parentFilter("C4", {"C5"}),
        parentFilter("C5", {"C6"}),
        parentFilter("C6", {"C7"}),
        parentFilter("C7", {"C8"}),
        parentFilter("C8", {"C9"}),
        parentFilter("C9", {}),
        // Cycles.
        parentFilter("SELF", {"SELF"}),
        parentFilter("A", {"B"}),
        parentFilter("B", {"A"}),
        // One item of an unregistered kind.
        Item{"EEEEEEEE-0000-4000-8000-000000000001", clientGuidOf("RemoteClientTaskContract"), "",
             itemWithId("RemoteClientTaskContract", "E")},
    });
    // The connection is opened once the fixture's rows are in, and read-only. Rows that a test
    // adds later through database are still seen by it, which the wide tree test relies on.
    auto opened = zv::SqliteDatabase::open(database.file(), zv::SqliteDatabase::Mode::readOnly,
                                           std::chrono::seconds(1));
    ASSERT_TRUE(opened.has_value());
    connection = std::move(*opened);
  }

  // Loads the ids as top-level items. It uses EXPECT because gtest's fatal ASSERT cannot be used
  // in a function that returns a value; on failure the caller gets an empty result and goes on.
  qel::LoadedClientItems load(const std::vector<std::string>& ids) {
    auto loaded =
        qel::TypeLoader::sharedInstance().loadAllItems(ids, qel::ReferenceScope(connection.get()));
    EXPECT_TRUE(loaded.has_value());
    return loaded ? std::move(*loaded) : qel::LoadedClientItems();
  }

  // The policy with these action ids, built from the fixture database as the top-level item.
  qel::ContractPtr policyWith(std::initializer_list<std::string_view> actionIds,
                              std::initializer_list<std::string_view> filterIds = {}) {
    const auto xml = itemWithId(
        kPolicy, "P",
        idList("ApplicationActionIds", actionIds) + idList("ManditoryFilterIds", filterIds));
    // Entering P first puts the policy itself on the reference path. That is why it heads the
    // paths in the cycle messages and counts as one of the items in the depth limit.
    const auto scope = qel::ReferenceScope(connection.get()).enter("P");
    auto built = qel::buildContract<qel::ApplicationControlPolicyContract>(xml, scope.value());
    // A dropped policy is not an error: the outer result still has a value and the pointer in it
    // is null. Callers therefore test the returned pointer only.
    EXPECT_TRUE(built.has_value());
    return built ? *built : nullptr;
  }

  testing_support::TempDir dir;
  testing_support::ClientItemFixtureDatabase database{dir / "items.db"};
  std::unique_ptr<zv::SqliteDatabase> connection;
  testing_support::LogCapture log;
};

// Case must not matter in either direction: the second id is stored in lower case and asked for in
// upper, the third the other way round.
TEST_F(TypeLoaderTest, FindsItemsByIdWhateverTheirCase) {
  // A lower-case ClientGuid is found under its registered key.
  EXPECT_EQ(clientGuidOf(kDeny), "db820bd7-1497-4265-b6bc-26d5e3f3a723");
  const auto loaded =
      load({"AAAAAAAA-0000-4000-8000-000000000001", "AAAAAAAA-0000-4000-8000-000000000003",
            "eeeeeeee-0000-4000-8000-000000000001"});
  ASSERT_EQ(loaded.instances.size(), 2u);
  EXPECT_EQ(loaded.instances[0]->contractType().typeName(), kDeny);
  // XML strings are kept for the two built items only, unlike the ClientGuids below.
  EXPECT_EQ(loaded.xmlStrings.size(), 2u);
  // Every row read counts a ClientGuid, built or not.
  EXPECT_EQ(loaded.clientGuids,
            (std::vector<std::string>{"{DB820BD7-1497-4265-B6BC-26D5E3F3A723}",
                                      "{DB820BD7-1497-4265-B6BC-26D5E3F3A723}",
                                      "{31D79731-D20E-41E8-AD5F-55320A8BAD58}"}));
  EXPECT_TRUE(
      log->contains("No registered class for SubTypeGuid  and ClientGuid "
                    "{31D79731-D20E-41E8-AD5F-55320A8BAD58} for Item Guid "
                    "EEEEEEEE-0000-4000-8000-000000000001"));
  // One id found as given is enough to keep the loader from trying the braced form.
  EXPECT_FALSE(log->contains("Falling back"));

  // Nothing for an empty list, and nothing is asked.
  auto none = qel::TypeLoader::sharedInstance().loadAllItemsFromArray(
      {}, qel::ReferenceScope(connection.get()));
  // The call succeeds, but the optional inside it is empty, which tells "nothing asked" apart from
  // a load that found no rows.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// The item asked for first is stored with braces, so the plain query finds nothing and the whole
// list is tried again in braces.
TEST_F(TypeLoaderTest, LooksTheWholeListUpBracedWhenNoIdMatchesAsGiven) {
  const auto braced = load({"aaaaaaaa-0000-4000-8000-000000000002"});
  ASSERT_EQ(braced.instances.size(), 1u);
  EXPECT_TRUE(
      log->contains("Falling back to other guid format for query. No results for client "
                    "items: 'AAAAAAAA-0000-4000-8000-000000000002'"));
  // Decided once per list: one id found as given keeps the other unbraced, so it is missed.
  const auto mixed =
      load({"AAAAAAAA-0000-4000-8000-000000000001", "AAAAAAAA-0000-4000-8000-000000000002"});
  EXPECT_EQ(mixed.instances.size(), 1u);
}

TEST_F(TypeLoaderTest, APolicyWhoseReferencesDoNotAllLoadIsDropped) {
  // The rule under test is all or nothing: one reference that does not load costs the whole
  // policy. Listing the same action twice also drops it, although its row exists. The last two ids
  // hold SQL fragments and must be treated as plain text that matches nothing.
  const struct {
    const char* name;
    std::initializer_list<std::string_view> actions;
    std::initializer_list<std::string_view> filters;
    bool builds;
  } cases[] = {
      {"all present", {"AAAAAAAA-0000-4000-8000-000000000001"}, {"C9"}, true},
      {"no references", {}, {}, true},
      {"an action listed twice",
       {"AAAAAAAA-0000-4000-8000-000000000001", "AAAAAAAA-0000-4000-8000-000000000001"},
       {},
       false},
      {"a missing filter", {"AAAAAAAA-0000-4000-8000-000000000001"}, {"MISSING"}, false},
      {"an unregistered kind", {"EEEEEEEE-0000-4000-8000-000000000001"}, {}, false},
      {"an id that tries to widen the query", {"') OR 1=1 --"}, {}, false},
      {"a quoted id", {"AAAAAAAA-0000-4000-8000-000000000001' OR '1'='1"}, {}, false},
  };
  for (const auto& c : cases) {
    // Without clearing, the "unable to get" line of an earlier case would satisfy the check of a
    // later one.
    log->clear();
    const auto policy = policyWith(c.actions, c.filters);
    EXPECT_EQ(policy != nullptr, c.builds) << c.name;
    if (!c.builds) {
      EXPECT_TRUE(
          log->contains("Policy ApplicationControlPolicyContract P (P) was unable to get "
                        "all referenced client items, can't use policy."))
          << c.name;
    }
  }
  // The injected ids match no row at all, not every row.
  EXPECT_TRUE(load({"') OR 1=1 --"}).clientGuids.empty());
  EXPECT_TRUE(load({"X') OR Upper(Guid) LIKE '%"}).clientGuids.empty());
}

// P counts as the first item, so seven references below it are allowed. From C3 the chain ends at
// C9, the seventh reference, and builds. From C2, C9 is the eighth and is refused. From C1 the
// eighth is already C8, so that case's expected line leaves the id out.
TEST_F(TypeLoaderTest, CyclesAndDeepChainsCannotLoad) {
  const struct {
    const char* name;
    std::initializer_list<std::string_view> filters;
    bool builds;
    const char* line;
  } cases[] = {
      {"itself", {"SELF"}, false, "Client item SELF references itself (P -> SELF -> SELF)"},
      {"A to B to A", {"A"}, false, "Client item A references itself (P -> A -> B -> A)"},
      // P, C3 ... C9: eight items, the limit.
      {"a chain of eight", {"C3"}, true, nullptr},
      // P, C2 ... C9: nine items.
      {"a chain of nine", {"C2"}, false, "Client item C9 lies deeper than 7 references"},
      {"a chain of ten", {"C1"}, false, "lies deeper than 7 references"},
  };
  for (const auto& c : cases) {
    log->clear();
    EXPECT_EQ(policyWith({}, c.filters) != nullptr, c.builds) << c.name;
    // Only cases that fail carry an expected line; null means there is nothing to look for.
    if (c.line) {
      EXPECT_TRUE(log->contains(c.line)) << c.name;
    }
  }
  // Loaded directly, the cycle still ends.
  EXPECT_TRUE(load({"A"}).instances.empty());
}

// A policy with thousands of filters loads; a tree that references its items over and over,
// wide at every level, stops after a bounded number of builds and is dropped with one line
// that names it.
TEST_F(TypeLoaderTest, WideReferenceTreesLoadUpToTheirBoundAndThenStop) {
  std::vector<std::string> leaves;
  std::vector<Item> rows;
  // Each leaf is a filter with an empty reference list, so it costs one build and leads no
  // further. Padding the number to five digits gives ids of equal length.
  for (int i = 0; i < 5000; ++i) {
    leaves.push_back(fmt::format("LEAF-{:05}", i));
    rows.push_back(parentFilter(leaves.back(), {}));
  }
  // 150 filters that each name the same 150 leaves: 22,650 builds for one policy.
  std::vector<std::string> wide;
  const std::vector<std::string> someLeaves(leaves.begin(), leaves.begin() + 150);
  // Each wide filter names the same 150 leaves. Sharing them does not lower the cost, since the
  // bound counts builds, not distinct items: 150 + 150 * 150 = 22,650, above 20,000.
  for (int i = 0; i < 150; ++i) {
    wide.push_back(fmt::format("WIDE-{:03}", i));
    rows.push_back(row(kParent, wide.back(), idList("ManditoryFilterIds", someLeaves)));
  }
  database.add(rows);

  // Does the same as policyWith, but takes a vector, as these lists are made at run time and
  // cannot be an initializer_list.
  const auto build = [&](const std::vector<std::string>& filters) {
    const auto xml = itemWithId(kPolicy, "P", idList("ManditoryFilterIds", filters));
    const auto scope = qel::ReferenceScope(connection.get()).enter("P");
    auto built = qel::buildContract<qel::ApplicationControlPolicyContract>(xml, scope.value());
    EXPECT_TRUE(built.has_value());
    return built ? *built : nullptr;
  };
  const auto large = build(leaves);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<const qel::ApplicationControlPolicyContract>(large)
                ->ManditoryFilters.size(),
            5000u);
  // Checked before the wide policy is built, as that one does write such a line.
  EXPECT_FALSE(log->contains("is dropped"));

  EXPECT_EQ(build(wide), nullptr);
  // Exactly one line, naming the policy at the top: running out of builds deep in the tree must
  // not be reported again by each filter on the way up.
  EXPECT_EQ(log->count("Client item P is dropped: its references would build more than 20000 "
                       "client items"),
            1u);
}

// With no database behind the scope, a policy that refers to X is dropped without an error, while
// one that has no references needs no lookup and is built.
TEST_F(TypeLoaderTest, WithoutADatabaseReferencesCannotLoad) {
  const auto xml = itemWithId(kPolicy, "P", idList("ApplicationActionIds", {"X"}));
  const auto built =
      qel::buildContract<qel::ApplicationControlPolicyContract>(xml, qel::ReferenceScope::none());
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(*built, nullptr);
  const auto plain = qel::buildContract<qel::ApplicationControlPolicyContract>(
      itemWithId(kPolicy, "P"), qel::ReferenceScope::none());
  ASSERT_TRUE(plain.has_value());
  EXPECT_NE(*plain, nullptr);
}

}  // namespace
