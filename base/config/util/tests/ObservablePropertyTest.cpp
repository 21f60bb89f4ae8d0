/*
 * Checks that assignments reach the observers and that tokens control how long a handler stays
 * registered. The last test works directly on the linked list, where removal at the ends and the
 * release of long chains need care.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/config/util/ObservableProperty.h"

using zv::LinkedList;
using zv::ObservableProperty;
using zv::PropertyObservation;

TEST(ObservablePropertyTest, EveryAssignmentNotifiesInRegistrationOrder) {
  ObservableProperty<int> property(1);
  std::vector<std::string> calls;
  // The token has to be held in a variable, since destroying it removes the handler.
  auto a = property.observe(
      [&](int o, int n) { calls.push_back("A" + std::to_string(o) + std::to_string(n)); });
  auto b = property.observe(
      [&](int o, int n) { calls.push_back("B" + std::to_string(o) + std::to_string(n)); });
  auto c = property.observe(
      [&](int o, int n) { calls.push_back("C" + std::to_string(o) + std::to_string(n)); });
  property.setWrappedValue(2);
  property.setWrappedValue(2);  // equal values notify as well
  // Each entry is the handler's letter, the old value and the new one, so the second assignment of
  // 2 shows as "22".
  EXPECT_EQ(calls, (std::vector<std::string>{"A12", "B12", "C12", "A22", "B22", "C22"}));

  calls.clear();
  { auto released = std::move(b); }
  // The token of B was moved into a variable that died with its block; A and C keep their order.
  property.setWrappedValue(3);
  EXPECT_EQ(calls, (std::vector<std::string>{"A23", "C23"}));
}

TEST(ObservablePropertyTest, CopiesShareHandlersButNotTheValue) {
  ObservableProperty<int> original(1);
  int calls = 0;
  auto token = original.observe([&](int, int) { ++calls; });
  auto copy = original;
  copy.setWrappedValue(5);
  // The handler was registered on the original, yet the assignment to the copy reaches it.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(original.wrappedValue(), 1);
}

TEST(ObservablePropertyTest, TokensRemoveOnceAndOutliveTheirProperty) {
  int calls = 0;
  PropertyObservation outliving;
  {
    ObservableProperty<int> property(0);
    auto token = property.observe([&](int, int) { ++calls; });
    token.invalidate();
    // A second call on the same token must do nothing.
    token.invalidate();
    property.setWrappedValue(1);
    EXPECT_EQ(calls, 0);
    // Moving the token to the outer variable lets it live on after the property is destroyed at
    // the end of the block.
    outliving = property.observe([&](int, int) { ++calls; });
  }
  outliving.invalidate();  // the property is gone: nothing happens
  SUCCEED();
}

TEST(ObservablePropertyTest, ListRemovalKeepsEndsRightAndLongListsFreeIteratively) {
  LinkedList<int> list;
  auto only = list.append(1);
  // The only node is both first and last, so its removal has to reset both ends.
  list.remove(only);
  EXPECT_EQ(list.firstNode(), nullptr);
  EXPECT_EQ(list.lastNode(), nullptr);

  auto first = list.append(1);
  auto last = list.append(2);
  list.remove(last);
  EXPECT_EQ(list.lastNode(), first);
  // A link left on the new last node would lead a walk on to the removed one.
  EXPECT_EQ(first->next, nullptr);

  auto big = std::make_unique<LinkedList<int>>();
  for (int i = 0; i < 1'000'000; ++i) big->append(i);
  big.reset();  // a recursive release of a million nodes would overflow the stack
}
