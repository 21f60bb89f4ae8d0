/*
 * Runs ReferenceTrackingResolver over items kept in memory and checks that cycles, long chains and
 * wide fans of references come to an end. Items supplies the XML by id and counts the lookups,
 * including() writes a filter that names other filters, and resolveFilter() starts a resolution.
 * Building a filter resolves its includes through the same resolver, so a single call can nest
 * many lookups. The outcome is read from the resulting filter tree, the lookup count and the log.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "base/contracts/filters/FileSpecificationFilterContract.h"
#include "base/contracts/model/ReferenceTrackingResolver.h"
#include "testing/support/TestRoot.h"

using namespace zv;
using testing_support::LogCapture;

namespace {

// The number becomes twelve upper-case hexadecimal digits, so 10 ends in 00000000000A. The case
// matters, because items are stored under this text and looked up by uuidString().
std::string id(int n) { return fmt::format("A1B2C3D4-0000-4000-8000-{:012X}", n); }

// A file specification filter that includes the filters of the given ids.
std::string including(int self, const std::vector<int>& includes) {
  std::string list;
  for (const int n : includes) list += "<a:guid>" + id(n) + "</a:guid>";
  return "<FileSpecificationFilterContract xmlns:sdcac=\"urn:s\" xmlns:a=\"urn:a\"><sdcac:ItemId>" +
         id(self) + "</sdcac:ItemId><sdcac:Name>F" + std::to_string(self) +
         "</sdcac:Name><IncludeFilterIds>" + list +
         "</IncludeFilterIds>"
         "</FileSpecificationFilterContract>";
}

// Holds item XML by id and counts how often it is asked for. The lookup it hands out captures
// this, so the object must outlive each resolver that uses it.
class Items {
 public:
  void add(int n, std::string xml) { items_[id(n)] = std::move(xml); }
  ReferenceTrackingResolver::XmlLookup lookup() {
    return [this](const Uuid& uuid) -> std::optional<std::string> {
      // Counted before the search, so a request for an unknown id counts too.
      ++lookups_;
      const auto found = items_.find(uuid.uuidString());
      if (found == items_.end()) return std::nullopt;
      return found->second;
    };
  }
  int lookups() const { return lookups_; }

 private:
  std::map<std::string, std::string> items_;
  int lookups_ = 0;
};

// Gives null both when nothing was resolved and when the item is of another contract type.
std::shared_ptr<const FileSpecificationFilterContract> resolveFilter(
    const ClientItemIdResolver& resolver, int n) {
  return std::dynamic_pointer_cast<const FileSpecificationFilterContract>(
      resolver.resolve(uuidLiteral(id(n))));
}

}  // namespace

// The refused reference costs only the nested filter: the id stays in includeFilterIds while
// includeFilters is empty. Two lines are expected, one giving the cycle and one from the filter
// naming the resolver by its type name.
TEST(ReferenceTrackingResolverTest, AnItemThatReferencesItselfResolvesWithoutTheReference) {
  Items items;
  items.add(1, including(1, {1}));
  const ReferenceTrackingResolver resolver(items.lookup(), "StoreResolver");
  LogCapture log;
  const auto filter = resolveFilter(resolver, 1);
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->includeFilters().empty());
  EXPECT_EQ(filter->includeFilterIds().size(), 1u);
  EXPECT_TRUE(log->contains("Client item " + id(1) + " is part of a reference cycle (" + id(1) +
                            " -> " + id(1) + "); left unresolved"));
  EXPECT_TRUE(
      log->contains("Include filter id " + id(1) + " could not be resolved using 'StoreResolver'"));
}

// Item 1 is looked up, then item 2 while item 1 is being built, and the way back to item 1 is
// refused without a lookup. That leaves two lookups and a second filter with no includes.
TEST(ReferenceTrackingResolverTest, ATwoItemCycleEndsAtTheItemSeenBefore) {
  Items items;
  items.add(1, including(1, {2}));
  items.add(2, including(2, {1}));
  const ReferenceTrackingResolver resolver(items.lookup(), "StoreResolver");
  LogCapture log;
  const auto first = resolveFilter(resolver, 1);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->includeFilters().size(), 1u);
  const auto second =
      std::dynamic_pointer_cast<const FileSpecificationFilterContract>(first->includeFilters()[0]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name(), "F2");
  EXPECT_TRUE(second->includeFilters().empty());
  EXPECT_TRUE(log->contains("(" + id(1) + " -> " + id(2) + " -> " + id(1) + ")"));
  EXPECT_EQ(items.lookups(), 2);

  // Each resolution starts a chain of its own.
  const auto again = resolveFilter(resolver, 2);
  // The chain now runs from 2 to 1, so item 1 is built here although the first resolution refused
  // it as a repeat inside item 2.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->includeFilters().size(), 1u);
}

// Depth and count are limited separately, since either alone leaves a costly shape: a long chain
// or a wide fan.
TEST(ReferenceTrackingResolverTest, ChainsEndAtTheDepthAndCountLimits) {
  Items items;
  // Each item names the next; the last one names 21, which is not stored, but the depth limit
  // stops the chain well before it.
  for (int n = 1; n <= 20; ++n) items.add(n, including(n, {n + 1}));
  const ReferenceTrackingResolver deep(items.lookup(), "StoreResolver", {.maxDepth = 4});
  LogCapture log;
  auto filter = resolveFilter(deep, 1);
  int levels = 0;
  while (filter && !filter->includeFilters().empty()) {
    filter = std::dynamic_pointer_cast<const FileSpecificationFilterContract>(
        filter->includeFilters()[0]);
    ++levels;
  }
  // With a depth of 4 the items 1 to 4 are built, which is three steps down from the first; item 5
  // is the one refused.
  EXPECT_EQ(levels, 3);
  EXPECT_TRUE(log->contains("Client item " + id(5) + " is beyond the reference limits"));

  // Every item includes the next one twice: without a count limit the work would double per level.
  Items wide;
  // Level n would hold 2^(n-1) lookups, which is more than 500 million at level 30. The depth
  // limit of 30 below lets all these levels through, so it is the count limit that has to end the
  // work.
  for (int n = 1; n <= 30; ++n) wide.add(n, including(n, {n + 1, n + 1}));
  const ReferenceTrackingResolver bounded(wide.lookup(), "StoreResolver",
                                          {.maxDepth = 30, .maxResolutions = 50});
  // Running out of resolutions drops nested references only; the outermost filter is still
  // returned.
  EXPECT_TRUE(resolveFilter(bounded, 1));
  EXPECT_LE(wide.lookups(), 50);
}

// Both cases return null, for different reasons: item 1 is found but its root names no known
// contract type, while item 2 was never added and the lookup has nothing to return.
TEST(ReferenceTrackingResolverTest, UnknownAndUnreadableItemsResolveToNothing) {
  Items items;
  items.add(1, "<NotAContract/>");
  const ReferenceTrackingResolver resolver(items.lookup(), "StoreResolver");
  LogCapture log;
  EXPECT_EQ(resolver.resolve(uuidLiteral(id(1))), nullptr);
  EXPECT_TRUE(log->contains("Client item " + id(1) +
                            " could not be read: The contract type NotAContract is unrecognized."));
  EXPECT_EQ(resolver.resolve(uuidLiteral(id(2))), nullptr);
  EXPECT_EQ(resolver.typeName(), "StoreResolver");
  EXPECT_EQ(NullClientItemIdResolver().typeName(), "NullClientItemIdResolver");
}

TEST(ReferenceTrackingResolverTest, AnOwnBuildFailureLineReplacesTheDefaultOneAtEveryDepth) {
  Items items;
  items.add(1, including(1, {2}));
  items.add(2, "<NotAContract/>");
  std::vector<std::string> reported;
  // The callback holds a reference to reported, which therefore has to be declared before the
  // resolver and outlive it.
  const ReferenceTrackingResolver resolver(
      items.lookup(), "StoreResolver",
      {.buildFailed = [&](const Uuid& failed, const XmlBasedContractError& error) {
        reported.push_back(failed.uuidString() + ": " + error.description());
      }});
  LogCapture log;
  // The nested item fails inside the first one's construction, which goes on without it.
  const auto filter = resolveFilter(resolver, 1);
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->includeFilters().empty());
  // Only the nested item is reported; the one that includes it was built and causes no entry.
  EXPECT_EQ(
      reported,
      (std::vector<std::string>{id(2) + ": The contract type NotAContract is unrecognized."}));
  EXPECT_FALSE(log->contains("could not be read"));
}
