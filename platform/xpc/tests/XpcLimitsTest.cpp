#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "platform/xpc/XpcBudget.h"
#include "platform/xpc/XpcConnection.h"
#include "platform/xpc/XpcLimits.h"
#include "platform/xpc/XpcListener.h"
#include "platform/xpc/XpcRemoteProxy.h"
#include "platform/xpc/tests/CountingService.h"
#include "platform/xpc/tests/RawXpcPeer.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/Eventually.h"
#include "testing/support/TestRoot.h"

namespace {

constexpr const char* kLimitsService = "com.velmora.limits";

// The count of a call on a fresh connection, or nothing when none came within ten seconds.
std::optional<int> callOnce() {
  auto connection =
      platform::XpcConnection::toService(kLimitsService, platform::XpcServiceScope::system);
  connection->setRemoteInterface(platform::XpcInterface::of<Counter>());
  connection->resume();
  auto counted = std::make_shared<std::promise<int>>();
  connection->remoteObjectProxy([counted](const platform::XpcError&) { counted->set_value(-1); })
      .call(&Counter::count, [counted](int calls) { counted->set_value(calls); });
  auto answer = counted->get_future();
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  connection->invalidate();
  return answer.get();
}

class XpcLimitsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (listener) listener->shutDown();
    platform::XpcLimits::set({});
  }

  void listen() {
    listener = platform::XpcListener::forService(kLimitsService, platform::XpcServiceScope::system);
    listener->setDelegate([this](const std::shared_ptr<platform::XpcConnection>& connection) {
      connection->setExportedObject(platform::XpcExportedObject::of<Counter>(service));
      connection->resume();
      return true;
    });
    ASSERT_TRUE(listener->resume());
  }

  RawXpcPeer rawPeer() const {
    return RawXpcPeer::connectTo(root / "var/run/velmora" / kLimitsService);
  }

  testing_support::TestRoot root;
  testing_support::LogCapture log;
  std::shared_ptr<CountingService> service = std::make_shared<CountingService>();
  std::shared_ptr<platform::XpcListener> listener;
};

// A burst of connections takes every descriptor the service may open; once they close, the
// service serves again.
TEST_F(XpcLimitsTest, ListenerOutOfDescriptorsTakesConnectionsAgain) {
  testing_support::ChildProcess serviceProcess({ZV_XPC_LIMITS_SERVICE, kLimitsService, "32"},
                                               {"ZV_ROOT=" + root.path().string()});
  ASSERT_EQ(serviceProcess.readLine(), "ready") << serviceProcess.standardError();
  std::vector<RawXpcPeer> burst;
  for (int count = 0; count < 200; ++count) {
    burst.push_back(rawPeer());
    ASSERT_TRUE(burst.back().valid());
  }
  ASSERT_TRUE(testing_support::eventually([&] {
    return serviceProcess.standardError().find("pauses taking connections") != std::string::npos;
  })) << serviceProcess.standardError();
  burst.clear();
  EXPECT_TRUE(callOnce().has_value()) << serviceProcess.standardError();
  EXPECT_NE(serviceProcess.standardError().find("takes connections again"), std::string::npos);
}

TEST_F(XpcLimitsTest, ConnectionsPastTheUsersBoundAreRefused) {
  auto& budget = platform::XpcBudget::shared();
  const auto before = budget.connectionsOf(::geteuid());
  platform::XpcLimits limits;
  limits.connectionsPerUser = before + 3;
  platform::XpcLimits::set(limits);
  listen();
  std::vector<RawXpcPeer> peers;
  int admitted = 0;
  for (int count = 0; count < 5; ++count) {
    peers.push_back(rawPeer());
    if (peers.back().answerChallenge()) ++admitted;
  }
  EXPECT_EQ(admitted, 3);
  EXPECT_TRUE(log->contains(fmt::format("uid {} holds {} connections.", ::geteuid(), before + 3)));
  EXPECT_EQ(budget.connectionsOf(::geteuid()), before + 3);
  peers.clear();
  ASSERT_TRUE(
      testing_support::eventually([&] { return budget.connectionsOf(::geteuid()) == before; }));
  EXPECT_EQ(callOnce(), 1);
}

// Messages that never finish may hold only so much memory across all connections: the
// connection that would pass the bound is dropped, the others go on.
TEST_F(XpcLimitsTest, UnfinishedMessagesAreBoundAcrossConnections) {
  platform::XpcLimits limits;
  limits.bufferedBytes = 1024 * 1024;
  platform::XpcLimits::set(limits);
  listen();
  const std::size_t part = 400 * 1024;
  std::vector<std::uint8_t> unfinished = {0x00, 0x0e, 0x10, 0x00};  // announces 900 KiB
  unfinished.resize(4 + part, 0x90);
  std::vector<RawXpcPeer> peers;
  for (int count = 0; count < 3; ++count) {
    peers.push_back(rawPeer());
    ASSERT_TRUE(peers.back().answerChallenge());
  }
  for (std::size_t index = 0; index < 2; ++index) {
    ASSERT_TRUE(peers[index].sendBytes(unfinished));
    ASSERT_TRUE(testing_support::eventually([&] {
      return platform::XpcBudget::shared().bufferedBytes() == (index + 1) * unfinished.size();
    }));
  }
  peers[2].sendBytes(unfinished);
  EXPECT_TRUE(peers[2].closedByPeer());
  EXPECT_TRUE(
      log->contains("the unfinished messages of all connections would exceed 1048576 bytes."));
  EXPECT_FALSE(peers[0].closedByPeer(std::chrono::milliseconds(100)));
  EXPECT_FALSE(peers[1].closedByPeer(std::chrono::milliseconds(100)));
  peers.clear();
  EXPECT_TRUE(testing_support::eventually(
      [] { return platform::XpcBudget::shared().bufferedBytes() == 0; }));
  EXPECT_EQ(callOnce(), 1);
}

}  // namespace
