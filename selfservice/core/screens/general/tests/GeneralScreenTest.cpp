/*
 * Checks the general screen's item count, its registration check and the text for a "Register"
 * reply. The count is run on hash maps filled with generated summaries, where only the length of a
 * list matters.
 */
#include <gtest/gtest.h>

#include <unordered_map>

#include "selfservice/core/screens/general/GeneralScreen.h"

namespace wrenfield {
namespace {

using zv::AgentPolicyType;
using zv::ClientItemSummary;
using zv::ClientItemType;
using Summaries = std::unordered_map<ClientItemType, std::vector<ClientItemSummary>>;

std::vector<ClientItemSummary> items(int count) {
  std::vector<ClientItemSummary> list;
  for (int i = 0; i < count; ++i) {
    list.emplace_back(zv::Uuid::random(), "item " + std::to_string(i),
                      std::chrono::system_clock::time_point{}, ClientItemSummary::Status::Summary);
  }
  return list;
}

TEST(GeneralScreenTest, TheCountTakesTheFiveKindsWithoutPolicySubtypes) {
  // A policy type with a subtype is a different map key from the plain agentPolicy(), which is why
  // its list can be left out of the count.
  const auto scheduled =
      ClientItemType::agentPolicy(AgentPolicyType::Kind::RemoteScheduledClientCommand);
  const auto control = ClientItemType::agentPolicy(AgentPolicyType::Kind::ApplicationControlPolicy);
  struct Case {
    const char* name;
    Summaries summaries;
    std::size_t count;
  };
  // In the second case 3 policies and 2 commands give 5; adding the subtype lists of 1 and 2 would
  // give 8. In the third, 1 + 2 + 3 + 4 + 5 = 15, with lengths that differ so that leaving out any
  // one kind changes the sum.
  const std::vector<Case> cases = {
      {"nothing loaded", {}, 0},
      {"policies twice over, and commands",
       {{ClientItemType::agentPolicy(), items(3)},
        {scheduled, items(1)},
        {control, items(2)},
        {ClientItemType::clientCommand(), items(2)}},
       5},
      {"every counted kind",
       {{ClientItemType::agentPolicy(), items(1)},
        {ClientItemType::clientCommand(), items(2)},
        {ClientItemType::applicationAction(), items(3)},
        {ClientItemType::fileFilter(), items(4)},
        {ClientItemType::securityProvisionedResource(), items(5)}},
       15},
      {"only subtype lists", {{scheduled, items(7)}}, 0},
      {"a kind present with an empty list", {{ClientItemType::fileFilter(), {}}}, 0},
  };
  for (const auto& [name, summaries, count] : cases)
    EXPECT_EQ(clientItemCount(summaries), count) << name;
}

TEST(GeneralScreenTest, RegisteredNeedsALoadedConfigurationWithAPlatformId) {
  // An agent id alone must not count as registration.
  zv::RawConfig withAgentIdOnly;
  withAgentIdOnly.agentId = zv::Uuid::random();
  zv::RawConfig withPlatformId;
  withPlatformId.platformId = zv::Uuid::random();
  EXPECT_FALSE(isRegistered(std::nullopt));
  EXPECT_FALSE(isRegistered(zv::RawConfig{}));
  EXPECT_FALSE(isRegistered(withAgentIdOnly));
  EXPECT_TRUE(isRegistered(withPlatformId));  // even without a server URL
}

TEST(GeneralScreenTest, RegisterSaysWhetherTheAttemptWasMovedForward) {
  EXPECT_EQ(registerOutcome(true), StyledText("Registration initiated.", ColorRole::primary));
  EXPECT_EQ(registerOutcome(false), StyledText("Registration not initiated.", ColorRole::red));
  // A call without a reply reads the same as a refusal.
  EXPECT_EQ(registerOutcome(std::nullopt),
            StyledText("Registration not initiated.", ColorRole::red));
}

}  // namespace
}  // namespace wrenfield
