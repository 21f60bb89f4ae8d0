#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "platform/xpc/XpcConnection.h"
#include "platform/xpc/XpcListener.h"
#include "platform/xpc/XpcRemoteProxy.h"
#include "platform/xpc/tests/RawXpcPeer.h"
#include "testing/support/TestRoot.h"

namespace {

using platform::XpcError;
using platform::XpcMessage;

class Echo {
 public:
  static constexpr std::string_view kXpcProtocolName = "Echo";
  template <typename Methods>
  static void describeXpc(Methods& methods) {
    methods.method("echo:with:", &Echo::echo);
  }
  virtual ~Echo() = default;
  virtual void echo(std::string text, platform::XpcReply<std::string> reply) = 0;
};

class EchoService : public Echo {
 public:
  void echo(std::string text, platform::XpcReply<std::string> reply) override { reply(text); }
};

// What the client exports, so that the peer can send it something ahead of or behind a reply.
class Pings {
 public:
  static constexpr std::string_view kXpcProtocolName = "Pings";
  template <typename Methods>
  static void describeXpc(Methods& methods) {
    methods.method("ping:", &Pings::ping);
  }
  virtual ~Pings() = default;
  virtual void ping(std::string text) = 0;
};

// Who handled what, in order, on which thread.
struct Journal {
  struct Entry {
    std::string what;
    std::thread::id thread;
  };
  void add(std::string what) {
    std::lock_guard lock(mutex);
    entries.push_back({std::move(what), std::this_thread::get_id()});
  }
  std::vector<Entry> taken() {
    std::lock_guard lock(mutex);
    return entries;
  }
  std::mutex mutex;
  std::vector<Entry> entries;
};

class JournalPings : public Pings {
 public:
  explicit JournalPings(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void ping(std::string text) override { journal_->add("ping " + text); }

 private:
  std::shared_ptr<Journal> journal_;
};

constexpr const char* kRawService = "com.velmora.rawsync";

// A service written by hand: the test plays the service's side of the wire byte by byte.
class XpcSynchronousCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto folder = root / "var/run/velmora";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    listening = platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto path = (folder / kRawService).string();
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening.get(), 4), 0);

    connection = platform::XpcConnection::toService(kRawService, platform::XpcServiceScope::system);
    connection->setRemoteInterface(platform::XpcInterface::of<Echo>());
    connection->setExportedObject(
        platform::XpcExportedObject::of<Pings>(std::make_shared<JournalPings>(journal)));
    connection->resume();
    peer.emplace(platform::UniqueFd(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC)));
    XpcMessage accept;
    accept.kind = XpcMessage::Kind::accept;
    accept.values = nlohmann::json::array({nlohmann::json::binary({1, 2, 3})});
    ASSERT_TRUE(peer->send(accept));
    auto echo = peer->receive();
    ASSERT_TRUE(echo && echo->kind == XpcMessage::Kind::echo);
  }

  // Starts a synchronous call on its own thread; the future gives its text or its error.
  std::future<std::expected<std::string, XpcError>> callOnOwnThread(std::string text) {
    auto result = std::make_shared<std::promise<std::expected<std::string, XpcError>>>();
    std::thread([this, text, result] {
      std::expected<std::string, XpcError> outcome = std::unexpected(XpcError{});
      connection
          ->synchronousRemoteObjectProxy(
              [&](const XpcError& error) { outcome = std::unexpected(error); })
          .call(&Echo::echo, text, [&](std::string echoed) {
            journal->add("reply " + echoed);
            outcome = echoed;
          });
      callerThreads.push(std::this_thread::get_id());
      result->set_value(std::move(outcome));
    }).detach();
    return result->get_future();
  }

  // The call the client sent, as the service reads it.
  std::optional<XpcMessage> receiveCall() {
    auto call = peer->receive();
    if (!call || call->kind != XpcMessage::Kind::call) return std::nullopt;
    return call;
  }

  static std::vector<std::uint8_t> replyTo(const XpcMessage& call) {
    XpcMessage reply;
    reply.kind = XpcMessage::Kind::reply;
    reply.id = call.id;
    reply.values = call.values;
    return platform::encodeXpcFrame(reply);
  }

  static std::vector<std::uint8_t> ping(const std::string& text) {
    XpcMessage message;
    message.kind = XpcMessage::Kind::notify;
    message.method = "ping:";
    message.values = nlohmann::json::array({text});
    return platform::encodeXpcFrame(message);
  }

  struct ThreadQueue {
    void push(std::thread::id id) {
      std::lock_guard lock(mutex);
      ids.push_back(id);
    }
    std::thread::id last() {
      std::lock_guard lock(mutex);
      return ids.back();
    }
    std::mutex mutex;
    std::vector<std::thread::id> ids;
  };

  bool journalHas(const std::string& what) {
    for (int wait = 0; wait < 500; ++wait) {
      for (const auto& entry : journal->taken())
        if (entry.what == what) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  testing_support::TestRoot root;
  testing_support::LogCapture log;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  platform::UniqueFd listening;
  std::shared_ptr<platform::XpcConnection> connection;
  std::optional<RawXpcPeer> peer;
  ThreadQueue callerThreads;
};

// Whatever comes around the reply, each message is handled once and in order, the reply's
// value reaches the caller, and what is not the reply runs on the connection's strand.
TEST_F(XpcSynchronousCallTest, MessagesAroundTheReplyAreHandledInOrderAndTheReplyReachesTheCaller) {
  struct Case {
    const char* name;
    std::function<void(RawXpcPeer&, const XpcMessage& call)> answer;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"the reply alone",
       [](RawXpcPeer& raw, const XpcMessage& call) { raw.sendBytes(replyTo(call)); },
       {"reply a"}},
      {"a notification ahead of the reply in one write",
       [](RawXpcPeer& raw, const XpcMessage& call) {
         auto bytes = ping("b");
         const auto reply = replyTo(call);
         bytes.insert(bytes.end(), reply.begin(), reply.end());
         raw.sendBytes(bytes);
       },
       {"ping b", "reply b"}},
      {"a notification behind the reply in one write",
       [](RawXpcPeer& raw, const XpcMessage& call) {
         auto bytes = replyTo(call);
         const auto after = ping("c");
         bytes.insert(bytes.end(), after.begin(), after.end());
         raw.sendBytes(bytes);
       },
       {"reply c", "ping c"}},
      {"the reply cut in two writes",
       [](RawXpcPeer& raw, const XpcMessage& call) {
         const auto reply = replyTo(call);
         const auto half = static_cast<std::ptrdiff_t>(reply.size() / 2);
         raw.sendBytes({reply.begin(), reply.begin() + half});
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         raw.sendBytes({reply.begin() + half, reply.end()});
       },
       {"reply d"}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    journal->entries.clear();
    const std::string text(item.order.front().substr(item.order.front().size() - 1));
    auto result = callOnOwnThread(text);
    auto call = receiveCall();
    ASSERT_TRUE(call);
    item.answer(*peer, *call);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto outcome = result.get();
    ASSERT_TRUE(outcome) << outcome.error().description;
    EXPECT_EQ(*outcome, text);
    ASSERT_TRUE(journalHas(item.order.back()));
    const auto entries = journal->taken();
    std::vector<std::string> order;
    for (const auto& entry : entries) {
      order.push_back(entry.what);
      if (entry.what.starts_with("ping")) {
        EXPECT_NE(entry.thread, callerThreads.last()) << "a notification ran on the caller";
      }
    }
    EXPECT_EQ(order, item.order);
  }
}

// With nothing else arriving, the caller reads its reply itself: no thread of the loop hands
// it over. (Counted over several calls, since the loop may hold the socket at a given moment.)
TEST_F(XpcSynchronousCallTest, TheCallerReadsItsOwnReply) {
  int onCaller = 0;
  for (int index = 0; index < 20; ++index) {
    journal->entries.clear();
    auto result = callOnOwnThread("x");
    auto call = receiveCall();
    ASSERT_TRUE(call);
    peer->sendBytes(replyTo(*call));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_TRUE(result.get());
    const auto entries = journal->taken();
    ASSERT_EQ(entries.size(), 1u);
    if (entries.front().thread == callerThreads.last()) ++onCaller;
  }
  EXPECT_GT(onCaller, 0);
}

// A caller waiting on the socket for a reply that does not come is woken when its connection
// ends, by this process or by the peer, and gets the connection's error.
TEST_F(XpcSynchronousCallTest, AWaitingCallerGetsTheErrorWhenTheConnectionEnds) {
  auto first = callOnOwnThread("never answered");
  ASSERT_TRUE(receiveCall());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  connection->invalidate();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the caller still waits after invalidate()";
  auto outcome = first.get();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().isTransport(XpcError::connectionInvalid))
      << outcome.error().description;
}

TEST_F(XpcSynchronousCallTest, AWaitingCallerGetsTheErrorWhenThePeerGoes) {
  auto pending = callOnOwnThread("never answered");
  ASSERT_TRUE(receiveCall());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  peer.reset();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto outcome = pending.get();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().isTransport(XpcError::connectionInterrupted))
      << outcome.error().description;
}

// Several threads calling synchronously on one connection each get their own reply, whichever
// of them happens to read it off the socket.
TEST(XpcSynchronousCallersTest, ConcurrentCallersEachGetTheirOwnReply) {
  testing_support::TestRoot root;
  auto listener =
      platform::XpcListener::forService("com.velmora.syncecho", platform::XpcServiceScope::system);
  listener->setDelegate([](const std::shared_ptr<platform::XpcConnection>& incoming) {
    incoming->setExportedObject(
        platform::XpcExportedObject::of<Echo>(std::make_shared<EchoService>()));
    incoming->resume();
    return true;
  });
  ASSERT_TRUE(listener->resume());
  auto connection =
      platform::XpcConnection::toService("com.velmora.syncecho", platform::XpcServiceScope::system);
  connection->setRemoteInterface(platform::XpcInterface::of<Echo>());
  connection->resume();
  std::atomic<int> wrong = 0;
  std::atomic<int> failed = 0;
  std::vector<std::thread> callers;
  for (int thread = 0; thread < 4; ++thread)
    callers.emplace_back([&, thread] {
      auto proxy = connection->synchronousRemoteObjectProxy([&](const XpcError&) { ++failed; });
      for (int index = 0; index < 200; ++index) {
        const auto text = std::to_string(thread) + "/" + std::to_string(index);
        std::string echoed;
        proxy.call(&Echo::echo, text, [&](std::string value) { echoed = std::move(value); });
        if (echoed != text) ++wrong;
      }
    });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(failed, 0);
  listener->shutDown();
}

}  // namespace
