/*
 * Tests the just-in-time request from end to end: the request is written into the database that
 * the core daemon's item manager opened, the daemon's client service answers over its socket, and
 * the configuration object publishes the reply in its snapshot. Further tests put a silent service
 * in the real one's place to measure the time-out, and list the client items of a fixture database
 * by kind. The service is started by serve() and not by SetUp(), so a test can choose whether and
 * when one is there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/thread_pool.hpp>

#include "base/config/settings/RawConfig.h"
#include "base/config/xpc/XPCService.h"
#include "base/server/transport/AgentClientRequestError.h"
#include "enforcement/policy/config/QELClientItem.h"
#include "enforcement/policy/config/tests/PolicySetFixture.h"
#include "platform/codesign/CodeRequirement.h"
#include "zvcored/xpc/ClientXPCInterface.h"
#include "zvcored/xpc/ClientXPCService.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kPolicyId = "A1B2C3D4-0000-4000-8000-0000000000A1";
constexpr const char* kActionId = "A1B2C3D4-0000-4000-8000-0000000000A2";

// The core daemon's own client service, over its real socket in the test's root, answering
// from a client item database the core daemon opened itself.
class ClientServiceLiveTest : public PolicySetFixture {
 protected:
  void SetUp() override {
    // Client and service both run inside this test program, so its own path, taken from
    // /proc/self/exe, is the one listed in the programs file under the test's root.
    const auto trusted = root / std::string(platform::CodeRequirement::kTrustedProgramsFile);
    testing_support::writeFile(trusted,
                               std::filesystem::read_symlink("/proc/self/exe").string() + "\n");
    ::chmod(trusted.c_str(), 0644);

    zv::RawConfig raw;
    raw.baseUrl = "https://server.example/agent";
    raw.agentId = zv::Uuid::parse("A0000000-0000-4000-8000-000000000001");
    configuration = std::make_shared<zv::AgentConfiguration>(raw);
    configuration->updatePlatformId(zv::Uuid::parse("B0000000-0000-4000-8000-000000000002"));
    // The policy is enabled in the daemon's configuration before the manager is made from it.
    configuration->updateEnabledPolicies({*zv::Uuid::parse(kPolicyId)});
    manager = zv::ClientItemManager::make(
        configuration, zv::ClientItemManager::Neighbours{},
        []() -> std::expected<std::unique_ptr<zv::CoreClientRequesting>, zv::ServerCallError> {
          // The factory for server requests fails each time, so the manager works from its local
          // database without a server.
          return std::unexpected(zv::ServerCallError(
              zv::AgentClientRequestError{zv::AgentClientRequestError::Code::EndpointURLMissing}));
        },
        pool.get_executor());
    // After this the configuration names the database path, which storeRequest() needs to find the
    // file.
    manager->updateDatabaseIfNeeded();
    ASSERT_TRUE(configuration->clientItemsDatabasePath());
  }

  void TearDown() override {
    // The service uses the pool's executor and join() waits for outstanding work there, so the
    // service goes first.
    service.reset();
    pool.join();
  }

  void serve() {
    service = std::make_unique<zv::ClientXPCService>(
        std::make_shared<zv::ClientXPCInterface>(
            zv::CoreXPCServices{.agentConfiguration = configuration,
                                .clientItemManager = manager,
                                .executor = pool.get_executor()}),
        zv::defaultRequirement());
    ASSERT_TRUE(service->start().has_value());
  }

  // Writes the policy, its action and the request that links them into the file the manager has
  // already made; it opens that file and creates none. The key columns hold the ids in lower case
  // while the XML holds them in upper case, so a passing test also shows that the two spellings
  // are matched.
  void storeRequest() {
    const auto stored = testing_support::ClientItemFixtureDatabase::existing(
        root / *configuration->clientItemsDatabasePath());
    // The policy's SendActionEvent element gives the flag that the first test expects to be true.
    // The action row has neither a type nor a subtype.
    stored.run(
        "INSERT INTO ClientItem (Guid, ClientGuid, TypeGuid, SubTypeGuid, Xml, LastModified, "
        "Enabled) VALUES (" +
        stored.literal(zv::Uuid::parse(kPolicyId)->lowercaseString()) +
        ", 'd1ac38e2-3758-4aa0-a886-f306a8e0a993', '84296579-224e-4919-ba98-abf3f3616af9', " +
        "'3b307399-b6ee-4605-9c2c-00e107293ac7', " +
        stored.literal(
            policyXml(kPolicyId, "admin request", "<SendActionEvent>true</SendActionEvent>")) +
        ", 1700000000000, 1), (" + stored.literal(zv::Uuid::parse(kActionId)->lowercaseString()) +
        ", 'cbe8724c-3eda-418b-9c5b-82070e374651', NULL, NULL, " +
        stored.literal(contract_tests::itemWithId("DisplayAdvancedMessageContract", kActionId,
                                                  "<MessageType>4</MessageType>")) +
        ", 1700000000000, 1);");
    stored.setJitAdminRequest(zv::Uuid::parse(kPolicyId)->lowercaseString(),
                              zv::Uuid::parse(kActionId)->lowercaseString());
  }

  asio::thread_pool pool{2};
  std::shared_ptr<zv::AgentConfiguration> configuration;
  std::shared_ptr<zv::ClientItemManager> manager;
  std::unique_ptr<zv::ClientXPCService> service;
};

TEST_F(ClientServiceLiveTest, TheJustInTimeRequestComesFromTheCoreClientService) {
  storeRequest();
  serve();
  current.loadJITAdminPolicyInfo();
  const auto snapshot = current.snapshot();
  // The reply carries an id, a flag and the action's XML but no policy, and this object has loaded
  // no policy set. The values checked below therefore come from the reply alone.
  EXPECT_FALSE(snapshot->jitAdminPolicy);
  EXPECT_EQ(snapshot->jitAdminRequestPolicyId(), zv::Uuid::parse(kPolicyId));
  EXPECT_TRUE(snapshot->sendPolicyEventForJITAdminRequest());
  ASSERT_TRUE(snapshot->jitAdminRequestAction());
  // The contract takes its id from the XML, which has the upper-case form, and not from the row's
  // lower-case key.
  EXPECT_EQ(snapshot->jitAdminRequestAction()->ItemId, kActionId);
  EXPECT_TRUE(snapshot->jitAdminRequestAction()->isApprovalRequestMessage());
}

// One configuration object goes through three states: a service with no request stored, the same
// service after one is stored, and no service at all.
TEST_F(ClientServiceLiveTest, WithoutARequestOrAServiceTheValuesAreNone) {
  serve();
  current.loadJITAdminPolicyInfo();
  EXPECT_FALSE(current.snapshot()->jitAdminRequestPolicyId());
  EXPECT_FALSE(current.snapshot()->jitAdminRequestAction());

  storeRequest();
  current.loadJITAdminPolicyInfo();
  // The action must be present here, or its absence after the service stops would prove nothing
  // about the old values being dropped.
  ASSERT_TRUE(current.snapshot()->jitAdminRequestAction());
  service.reset();
  current.loadJITAdminPolicyInfo();
  EXPECT_FALSE(current.snapshot()->jitAdminRequestAction());
  EXPECT_FALSE(current.snapshot()->sendPolicyEventForJITAdminRequest());
  // The failure of the proxy and the time-out begin with the same words, so this holds whichever
  // way the missing service shows itself.
  EXPECT_TRUE(log->contains("Error obtaining synchronous remote object proxy: "));
}

// A service that takes the call and never answers.
class SilentClientService : public zv::ClientXPCProtocol {
 public:
  // The first three calls are not made in these tests and drop their replies.
  void retrieveOfflineAuthCode(platform::XpcReply<std::optional<std::string>>) override {}
  void retrieveBearerToken(platform::XpcReply<std::optional<std::string>>) override {}
  void retrieveVerifyCode(std::string, platform::XpcReply<std::optional<std::string>>) override {}
  void loadJITAdminPolicyInfo(
      platform::XpcReply<std::optional<zv::Uuid>, std::optional<bool>, std::optional<std::string>>
          reply) override {
    std::lock_guard lock(mutex);
    // Keeping the reply leaves the call open and unanswered for as long as this object lives.
    held.push_back(std::move(reply));
  }
  std::mutex mutex;
  std::vector<
      platform::XpcReply<std::optional<zv::Uuid>, std::optional<bool>, std::optional<std::string>>>
      held;
};

TEST_F(ClientServiceLiveTest, AServiceThatDoesNotAnswerIsWaitedForOnlySoLong) {
  auto silent = std::make_shared<SilentClientService>();
  // Listens under the name of the core client service, so this test must not call serve() as well.
  zv::XPCService quiet(zv::MachServiceName::coreClient(),
                       std::static_pointer_cast<zv::ClientXPCProtocol>(silent),
                       zv::defaultRequirement());
  ASSERT_TRUE(quiet.start().has_value());
  // The second value, 300 ms, is the wait under test; the first is the database's busy time-out.
  qel::QELCurrentConfig bounded({200ms, 300ms});
  const auto started = std::chrono::steady_clock::now();
  bounded.loadJITAdminPolicyInfo();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 300ms);
  // The upper bound leaves room for a slow machine yet lies below the default wait of 15 s, so
  // ignoring the option given would fail here.
  EXPECT_LT(waited, 5s);
  EXPECT_FALSE(bounded.snapshot()->jitAdminRequestPolicyId());
  EXPECT_TRUE(
      log->contains("Error obtaining synchronous remote object proxy: the core client "
                    "service did not answer within 300 ms"));
  quiet.stop();
}

TEST_F(ClientServiceLiveTest, AllClientItemsAreListedByKind) {
  database().add({
      item("DenyExecuteContract", "D1"),
      item("FileExistenceFilterContract", "F1"),
      item("AgentPowershellCommandContract", "X1"),
      {"S1", "0828617E-169B-4404-8E6A-96E62D396537", "",
       "<AgentPowershellCommandContract><ItemId>S1</ItemId><Name>script</Name>"
       "</AgentPowershellCommandContract>"},
      item("ProvisionedUserResourceContract", "U1"),
      configPolicy("C1", 4),
      policy("P1", "policy", 0, contract_tests::idList("ApplicationActionIds", {"D1"})),
      item("RemoteClientTaskContract", "R1"),
  });
  const auto items = qel::QELClientItem::allClientItems(kDatabase, 200ms);
  // Five is the number of kinds, not of rows: of the eight rows added, X1 and R1 are left out and
  // the other six are listed, two of them as policies.
  ASSERT_EQ(items.size(), 5u);
  const auto ids = [&](std::string_view category) {
    std::vector<std::string> list;
    for (const auto& entry : items.find(category)->second) list.push_back(entry.itemId);
    // Sorted so that the checks do not depend on the order in which the rows are read.
    std::sort(list.begin(), list.end());
    return list;
  };
  // The configuration policy's row, of the policies' client GUID, is no application-control
  // policy: it is listed once, by the configuration policies' query. Command X1 carries its id
  // in the prefixed form only, and task R1 is of no registered kind.
  EXPECT_EQ(ids(qel::QELClientItemTypePolicies), (std::vector<std::string>{"C1", "P1"}));
  EXPECT_EQ(ids(qel::QELClientItemTypeActions), std::vector<std::string>{"D1"});
  EXPECT_EQ(ids(qel::QELClientItemTypeFilters), std::vector<std::string>{"F1"});
  EXPECT_EQ(ids(qel::QELClientItemTypeCommands), std::vector<std::string>{"S1"});
  EXPECT_EQ(ids(qel::QELClientItemTypeProvisionedResources), std::vector<std::string>{"U1"});
  const auto& action = items.find(qel::QELClientItemTypeActions)->second.front();
  // The time is kept as milliseconds since the epoch: 1700000000000 ms is 1700000000 s, so a
  // mix-up of the units would fail below.
  ASSERT_TRUE(action.lastUpdated);
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::milliseconds>(action.lastUpdated->time_since_epoch())
          .count(),
      1'700'000'000'000);

  // The record crosses between processes whole.
  platform::XpcEncoder encoder;
  const auto coded = platform::XpcCoder<qel::QELClientItem>::encode(action, encoder);
  platform::XpcDecoder decoder({});
  EXPECT_EQ(platform::XpcCoder<qel::QELClientItem>::decode(coded, decoder), action);
  // A number in place of the name makes the decoder give no record, rather than one with an empty
  // name.
  EXPECT_FALSE(platform::XpcCoder<qel::QELClientItem>::decode({{"name", 3}}, decoder));
}

}  // namespace
