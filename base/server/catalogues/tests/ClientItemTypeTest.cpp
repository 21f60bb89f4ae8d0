/*
 * Pins the catalogue of client item types to a fixed order, fixed GUIDs and fixed debug texts,
 * along with the agent policy kinds beneath it. The first test walks allCases() in step with a
 * handwritten table, the second separates equality from the shared GUID, and the third checks the
 * identifiers of the policy kinds themselves. A catalogue entry that is added, changed or moved
 * has to be matched here.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "base/server/catalogues/ClientItemType.h"

using namespace zv;

TEST(ClientItemTypeTest, CatalogueNamesAndGuids) {
  struct Row {
    ClientItemType type;
    std::string debugDescription;
  };
  const std::vector<Row> rows{
      {ClientItemType::clientCommand(), "Agent Command B78345F7-E743-404B-AB73-C25B8D410FEE"},
      {ClientItemType::agentPolicy(), "Agent Policy 84296579-224E-4919-BA98-ABF3F3616AF9"},
      {ClientItemType::agentPolicy(AgentPolicyType::Kind::ApplicationControlPolicy),
       "Agent Policy (Application Control) 84296579-224E-4919-BA98-ABF3F3616AF9"},
      {ClientItemType::agentPolicy(AgentPolicyType::Kind::RemoteScheduledClientCommand),
       "Agent Policy (Scheduled Job) 84296579-224E-4919-BA98-ABF3F3616AF9"},
      {ClientItemType::agentPolicy(AgentPolicyType::Kind::ApplicationControlConfigPolicy),
       "Agent Policy (Agent Configuration) 84296579-224E-4919-BA98-ABF3F3616AF9"},
      {ClientItemType::agentPolicy(AgentPolicyType::Kind::MacAgentConfiguration),
       "Agent Policy (Agent Configuration) 84296579-224E-4919-BA98-ABF3F3616AF9"},
      {ClientItemType::applicationAction(), "Policy Action BFB235FE-E98C-4295-8DBD-089DB971947B"},
      {ClientItemType::fileFilter(), "Filter 78C51630-25B6-4222-9C4D-3441A98FC3FC"},
      {ClientItemType::securityProvisionedResource(),
       "Provisioned Resource 5608FB04-77FB-4EB0-94FD-FFD80B6509BE"}};
  // ASSERT, not EXPECT: the loop indexes allCases() by the number of rows, so a shorter catalogue
  // would be read past its end.
  ASSERT_EQ(ClientItemType::allCases().size(), rows.size());
  for (size_t index = 0; index < rows.size(); ++index) {
    const auto& type = ClientItemType::allCases()[index];
    // The debug text is no key: the ApplicationControlConfigPolicy and MacAgentConfiguration rows
    // have the same one, so only this comparison notices the two being swapped.
    EXPECT_EQ(type, rows[index].type) << index;
    EXPECT_EQ(type.debugDescription(), rows[index].debugDescription);
    EXPECT_EQ(type.description(), type.id().uuidString());
  }
}

TEST(ClientItemTypeTest, PolicyKindsShareTheTypeGuidButNotEquality) {
  const auto bare = ClientItemType::agentPolicy();
  const auto configuration =
      ClientItemType::agentPolicy(AgentPolicyType::Kind::MacAgentConfiguration);
  EXPECT_EQ(bare.id(), configuration.id());
  EXPECT_NE(bare, configuration);
  EXPECT_NE(configuration,
            ClientItemType::agentPolicy(AgentPolicyType::Kind::ApplicationControlConfigPolicy));
  EXPECT_EQ(configuration,
            ClientItemType::agentPolicy(AgentPolicyType::Kind::MacAgentConfiguration));

  // A set drops equal elements, so nine left from nine cases means that no two are equal, although
  // five of them share one GUID.
  const std::unordered_set<ClientItemType> all(ClientItemType::allCases().begin(),
                                               ClientItemType::allCases().end());
  EXPECT_EQ(all.size(), 9u);
}

TEST(ClientItemTypeTest, PolicyTypesHaveDistinctGuidsInTableOrder) {
  const auto& types = AgentPolicyType::allCases();
  ASSERT_EQ(types.size(), 4u);
  EXPECT_EQ(types[0].id(), uuidLiteral("3B307399-B6EE-4605-9C2C-00E107293AC7"));
  EXPECT_EQ(types[1].id(), uuidLiteral("20c9b286-8cfa-4d01-9881-e4da386bd2a9"));
  // The last two kinds have one name between them, so a name cannot identify a kind; the GUID can.
  EXPECT_EQ(types[2].name(), types[3].name());
  EXPECT_NE(types[2].id(), types[3].id());
  EXPECT_EQ(types[3].id().uuidString(), "9C541B6A-4804-49D8-9D8E-B861FD20230A");
}
