/*
 * Checks the digest and item calls against canned replies from the fixture's test server: the
 * request target, the JSON body, the decoded result and the error. One client is made in SetUp and
 * reused for all calls of a test. A reply is registered for a method and path before the call that
 * needs it, and the last recorded request then shows what was sent.
 */
#include <gtest/gtest.h>

#include "base/server/transport/tests/ServerTestFixture.h"
#include "zvcored/server/CoreClientRequest.h"

using namespace zv;

namespace {

// The extra $type key shows that decoding accepts members it does not use.
const std::string kDigests =
    R"([{"$type":"x","ItemId":"11111111-AAAA-4AAA-8AAA-000000000001","Hash":"h1"}])";

class CoreClientRequestTest : public transport_tests::ServerTestFixture {
 protected:
  // The fatal assertion keeps a test body from running with a null client, as GoogleTest skips the
  // body when SetUp fails fatally.
  void SetUp() override {
    ServerTestFixture::SetUp();
    configuration = configurationFor(server->baseUrl());
    auto made = CoreClientRequest::make(*configuration);
    ASSERT_TRUE(made) << made.error().description();
    client = std::move(*made);
  }

  // Path and query of the latest request; at least one must have been made.
  std::string lastTarget() const { return server->requests().back().target; }

  std::unique_ptr<AgentConfiguration> configuration;
  std::unique_ptr<CoreClientRequest> client;
};

}  // namespace

TEST_F(CoreClientRequestTest, DigestCallsSendTheirPathsAndWholeSeconds) {
  reply("GET", "/Agent/v1/applicablePolicies", 200, kDigests);
  reply("GET", "/Agent/v1/clientItemDigests", 200, kDigests);

  const auto applicable = client->applicablePolicies();
  ASSERT_TRUE(applicable) << applicable.error().description();
  ASSERT_EQ(applicable->size(), 1u);
  EXPECT_EQ(applicable->front().hash, "h1");
  EXPECT_FALSE(server->requests().back().header("Authorization").empty());

  ASSERT_TRUE(client->clientItemDigests(std::nullopt));
  EXPECT_EQ(lastTarget(), "/Agent/v1/clientItemDigests?modifiedAfter=0");
  // The 900 milliseconds must be cut off, not rounded up: 1,700,000,000,900 ms becomes 1700000000.
  const auto time = CoreClientRequesting::Date(std::chrono::milliseconds(1'700'000'000'900));
  ASSERT_TRUE(client->clientItemDigests(time));
  EXPECT_EQ(lastTarget(), "/Agent/v1/clientItemDigests?modifiedAfter=1700000000");
}

TEST_F(CoreClientRequestTest, ItemsArePostedAsABareArrayAndFailuresPassUnchanged) {
  reply("POST", "/Agent/v1/clientItems", 200,
        R"([{"ItemId":"11111111-AAAA-4AAA-8AAA-000000000001","Hash":"h","Xml":"<a/>"}])");
  const auto items = client->clientItems({*Uuid::parse("11111111-aaaa-4aaa-8aaa-000000000001")});
  ASSERT_TRUE(items) << items.error().description();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(items->front().xml, "<a/>");
  // The id was given in lower case and goes out in upper case. Both sides are parsed, so spacing
  // in the body does not matter.
  EXPECT_EQ(nlohmann::json::parse(server->requests().back().body),
            nlohmann::json::parse(R"(["11111111-AAAA-4AAA-8AAA-000000000001"])"));

  ASSERT_TRUE(client->clientItems({}));
  EXPECT_EQ(nlohmann::json::parse(server->requests().back().body), nlohmann::json::array());

  reply("POST", "/Agent/v1/clientItems", 500, "");
  const auto failed = client->clientItems({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().responseCode(), 500);
  // Status 200 is not enough: an ItemId that is no GUID fails the whole call.
  reply("GET", "/Agent/v1/applicablePolicies", 200, R"([{"ItemId":"not a guid","Hash":"h"}])");
  EXPECT_FALSE(client->applicablePolicies());
}
