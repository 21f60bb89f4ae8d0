#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

constexpr uid_t kNobody = 65534;

// The calling thread alone runs as another user while the value lives: the kernel keeps
// credentials per thread, and only the C library's wrappers change every thread's. For root
// tests that need a connection from another user.
class OtherUserInThisThread {
 public:
  explicit OtherUserInThisThread(uid_t uid)
      : changed_(::syscall(SYS_setresuid, -1, uid, -1) == 0) {}
  ~OtherUserInThisThread() {
    if (changed_) ::syscall(SYS_setresuid, -1, 0, -1);
  }
  OtherUserInThisThread(const OtherUserInThisThread&) = delete;
  OtherUserInThisThread& operator=(const OtherUserInThisThread&) = delete;

 private:
  bool changed_;
};

// The first bytes of a message that announces 900 KiB, with `size` bytes of it.
std::vector<std::uint8_t> unfinishedMessage(std::size_t size) {
  std::vector<std::uint8_t> bytes = {0x00, 0x0e, 0x10, 0x00};
  bytes.resize(4 + size, 0x90);
  return bytes;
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

  // A peer of another user; the test root is opened for it to reach the socket.
  RawXpcPeer rawPeerOf(uid_t uid) const {
    ::chmod(root.path().c_str(), 0711);
    OtherUserInThisThread other(uid);
    return rawPeer();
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
  const auto unfinished = unfinishedMessage(400 * 1024);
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
  EXPECT_TRUE(log->contains(fmt::format(
      "the unfinished messages of all connections would exceed 1048576 bytes, and uid {} holds "
      "the most of them.",
      ::geteuid())));
  EXPECT_FALSE(peers[0].closedByPeer(std::chrono::milliseconds(100)));
  EXPECT_FALSE(peers[1].closedByPeer(std::chrono::milliseconds(100)));
  peers.clear();
  EXPECT_TRUE(testing_support::eventually(
      [] { return platform::XpcBudget::shared().bufferedBytes() == 0; }));
  EXPECT_EQ(callOnce(), 1);
}

// When the buffer is full, the user who holds the most of it gives way: another user's message
// is read, and that user's largest unfinished message goes.
TEST_F(XpcLimitsTest, TheUserWhoHoldsTheMostOfTheBufferGivesWayToAnother) {
  if (::geteuid() != 0) GTEST_SKIP() << "a connection of another user needs root";
  platform::XpcLimits limits;
  limits.bufferedBytes = 1024 * 1024;
  platform::XpcLimits::set(limits);
  listen();
  const auto unfinished = unfinishedMessage(400 * 1024);
  auto& budget = platform::XpcBudget::shared();
  ASSERT_TRUE(testing_support::eventually([&] { return budget.bufferedBytes() == 0; }));
  std::vector<RawXpcPeer> holders;
  for (std::size_t index = 0; index < 2; ++index) {
    holders.push_back(rawPeer());
    ASSERT_TRUE(holders.back().answerChallenge());
    ASSERT_TRUE(holders.back().sendBytes(unfinished));
    ASSERT_TRUE(testing_support::eventually(
        [&] { return budget.bufferedBytesOf(0) == (index + 1) * unfinished.size(); }));
  }
  auto other = rawPeerOf(kNobody);
  ASSERT_TRUE(other.answerChallenge());
  platform::XpcMessage call;
  call.kind = platform::XpcMessage::Kind::call;
  call.id = 7;
  call.method = "countWithReply:";
  call.values =
      nlohmann::json::array({nlohmann::json::binary(std::vector<std::uint8_t>(300 * 1024))});
  ASSERT_TRUE(other.send(call));
  const auto answer = other.receive();
  ASSERT_TRUE(answer) << "the other user's message was not read";
  EXPECT_EQ(answer->id, 7u);
  EXPECT_TRUE(holders[0].closedByPeer(std::chrono::milliseconds(200)) ||
              holders[1].closedByPeer(std::chrono::milliseconds(200)));
  EXPECT_TRUE(log->contains(
      "the unfinished messages of all connections would exceed 1048576 bytes, and uid 0 holds "
      "the most of them."));
}

// A message that stays unfinished is dropped after the time limit, whether its connection has
// a reader thread of its own or shares the loop; an idle connection stays.
TEST_F(XpcLimitsTest, AnUnfinishedMessageHasATimeLimit) {
  for (const std::size_t readerThreads : {std::size_t{16}, std::size_t{0}}) {
    SCOPED_TRACE(readerThreads);
    platform::XpcLimits limits;
    limits.readerThreads = readerThreads;
    limits.unfinishedMessageTimeout = std::chrono::milliseconds(300);
    platform::XpcLimits::set(limits);
    listen();
    auto idle = rawPeer();
    auto stalled = rawPeer();
    ASSERT_TRUE(idle.answerChallenge());
    ASSERT_TRUE(stalled.answerChallenge());
    ASSERT_TRUE(stalled.sendBytes(unfinishedMessage(1000)));
    EXPECT_TRUE(stalled.closedByPeer());
    EXPECT_TRUE(log->contains("a message stayed unfinished for 300 ms."));
    EXPECT_FALSE(idle.closedByPeer(std::chrono::milliseconds(100)));
    EXPECT_EQ(callOnce(), 1);
    listener->shutDown();
    listener.reset();
    service->calls = 0;
  }
}

// A message of countless one-byte values would take a hundred times its size once decoded:
// the values are counted against the buffer before they are made, and the message is refused.
TEST_F(XpcLimitsTest, AMessageOfCountlessTinyValuesIsRefusedBeforeItIsBuilt) {
  platform::XpcLimits limits;
  limits.bufferedBytes = 4 * 1024 * 1024;
  platform::XpcLimits::set(limits);
  listen();
  auto peer = rawPeer();
  ASSERT_TRUE(peer.answerChallenge());
  const std::uint32_t count = 2 * 1024 * 1024;
  std::vector<std::uint8_t> body = {0x84, 0xa4, 'k', 'i', 'n', 'd', 0x01, 0xa2, 'i', 'd',
                                    0x01, 0xa6, 'm', 'e', 't', 'h', 'o',  'd',  0xaf};
  for (const char c : std::string_view("countWithReply:")) body.push_back(c);
  for (const char c : std::string_view("\xa6values\x91\xdd")) body.push_back(c);
  for (const int shift : {24, 16, 8, 0}) body.push_back(static_cast<std::uint8_t>(count >> shift));
  body.resize(body.size() + count, 0x80);  // empty maps
  std::vector<std::uint8_t> frame;
  for (const int shift : {24, 16, 8, 0})
    frame.push_back(static_cast<std::uint8_t>(body.size() >> shift));
  frame.insert(frame.end(), body.begin(), body.end());
  ASSERT_TRUE(peer.sendBytes(frame));
  EXPECT_TRUE(peer.closedByPeer());
  EXPECT_TRUE(log->contains("Refused message: its values would take more memory than may be held"));
  EXPECT_EQ(service->calls, 0);
  EXPECT_TRUE(testing_support::eventually(
      [] { return platform::XpcBudget::shared().bufferedBytes() == 0; }));
}

// Caller checks run away from the strand that takes connections, one user's one at a time:
// while another user's checks are held up, root is let in, and the checks still waiting count
// against that user's connections.
TEST_F(XpcLimitsTest, SlowChecksOfOneUserHoldUpNobodyElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "a connection of another user needs root";
  auto& budget = platform::XpcBudget::shared();
  ASSERT_TRUE(testing_support::eventually([&] { return budget.connectionsOf(kNobody) == 0; }));
  platform::XpcLimits limits;
  limits.connectionsPerUser = 3;
  platform::XpcLimits::set(limits);
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  struct Release {
    std::promise<void>& promise;
    ~Release() { promise.set_value(); }
  } releaseAtTheEnd{release};
  listener = platform::XpcListener::forService(kLimitsService, platform::XpcServiceScope::system);
  // The checks still waiting run after the test's body has ended: they hold their own copy of
  // the future, not the body's.
  listener->setDelegate(
      [this, released](const std::shared_ptr<platform::XpcConnection>& connection) {
        if (connection->peerCredentials()->uid == kNobody) released.wait();
        connection->setExportedObject(platform::XpcExportedObject::of<Counter>(service));
        connection->resume();
        return true;
      });
  ASSERT_TRUE(listener->resume());
  std::vector<RawXpcPeer> held;
  for (int count = 0; count < 3; ++count) held.push_back(rawPeerOf(kNobody));
  ASSERT_TRUE(testing_support::eventually([&] { return budget.connectionsOf(kNobody) == 3; }));
  auto refused = rawPeerOf(kNobody);
  EXPECT_TRUE(refused.closedByPeer());
  EXPECT_TRUE(log->contains(fmt::format("uid {} holds 3 connections.", kNobody)));
  EXPECT_EQ(callOnce(), 1) << "root waited for another user's checks";
}

}  // namespace
