#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/xpc/XpcBudget.h"
#include "platform/xpc/XpcConnection.h"
#include "platform/xpc/XpcLimits.h"
#include "platform/xpc/XpcListener.h"
#include "platform/xpc/XpcRemoteProxy.h"
#include "testing/support/Eventually.h"
#include "testing/support/TestRoot.h"

// Incoming connections read by a thread of their own (up to XpcLimits' readerThreads) and those
// left to the shared loop must behave alike: order kept, large answers delivered, the thread
// given back when the connection ends, and a handler that waits holding up only its own caller.
namespace {

using platform::XpcData;
using platform::XpcError;

constexpr const char* kReadersService = "com.velmora.readers";

class Store {
 public:
  static constexpr std::string_view kXpcProtocolName = "Store";
  template <typename Methods>
  static void describeXpc(Methods& methods) {
    methods.method("echoData:with:", &Store::echoData);
    methods.method("note:", &Store::note);
    methods.method("waitForGateWithReply:", &Store::waitForGate);
  }
  virtual ~Store() = default;
  virtual void echoData(XpcData data, platform::XpcReply<XpcData> reply) = 0;
  virtual void note(int value) = 0;
  virtual void waitForGate(platform::XpcReply<int> reply) = 0;
};

// What a client exports, for the service to call back.
class Greeter {
 public:
  static constexpr std::string_view kXpcProtocolName = "Greeter";
  template <typename Methods>
  static void describeXpc(Methods& methods) {
    methods.method("greet:with:", &Greeter::greet);
  }
  virtual ~Greeter() = default;
  virtual void greet(int value, platform::XpcReply<int> reply) = 0;
};

class PlainGreeter : public Greeter {
 public:
  void greet(int value, platform::XpcReply<int> reply) override { reply(value + 1); }
};

class StoreService : public Store {
 public:
  void echoData(XpcData data, platform::XpcReply<XpcData> reply) override { reply(data); }
  void note(int value) override {
    ++inside;
    std::this_thread::sleep_for(noteTakes);
    {
      std::lock_guard lock(mutex_);
      notes_.push_back(value);
    }
    --inside;
  }
  void waitForGate(platform::XpcReply<int> reply) override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    reply(1);
  }

  std::chrono::microseconds noteTakes{0};
  std::atomic<int> inside = 0;  // notes being handled

  std::vector<int> notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  bool waitForWaiting(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ == count; });
  }
  void openGate() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> notes_;
  int waiting_ = 0;
  bool open_ = false;
};

class XpcReaderThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { readersBefore = platform::XpcBudget::shared().readers(); }
  void TearDown() override {
    gateService->openGate();
    if (listener) listener->shutDown();
    platform::XpcLimits::set({});
  }

  void listen(std::size_t readerThreads) {
    platform::XpcLimits limits;
    limits.readerThreads = readerThreads;
    platform::XpcLimits::set(limits);
    listener =
        platform::XpcListener::forService(kReadersService, platform::XpcServiceScope::system);
    listener->setDelegate([this](const std::shared_ptr<platform::XpcConnection>& connection) {
      connection->setExportedObject(platform::XpcExportedObject::of<Store>(gateService));
      connection->setRemoteInterface(platform::XpcInterface::of<Greeter>());
      connection->resume();
      std::lock_guard lock(mutex);
      incoming.push_back(connection);
      return true;
    });
    ASSERT_TRUE(listener->resume());
  }

  std::shared_ptr<platform::XpcConnection> connect() {
    auto connection =
        platform::XpcConnection::toService(kReadersService, platform::XpcServiceScope::system);
    connection->setRemoteInterface(platform::XpcInterface::of<Store>());
    connection->setExportedObject(
        platform::XpcExportedObject::of<Greeter>(std::make_shared<PlainGreeter>()));
    connection->resume();
    return connection;
  }

  std::size_t incomingCount() {
    std::lock_guard lock(mutex);
    return incoming.size();
  }

  testing_support::TestRoot root;
  std::shared_ptr<StoreService> gateService = std::make_shared<StoreService>();
  std::shared_ptr<platform::XpcListener> listener;
  std::mutex mutex;
  std::vector<std::shared_ptr<platform::XpcConnection>> incoming;
  std::size_t readersBefore = 0;
};

// Each connection's answers come in the order of its calls, a reply far larger than the
// socket's buffer among them, whether its service side has a thread or shares the loop; the
// threads go back when connections end from either side.
TEST_F(XpcReaderThreadTest, ConnectionsAreServedInOrderWithAndWithoutAThreadOfTheirOwn) {
  struct Case {
    std::size_t readerThreads;
    std::size_t threaded;  // of the four connections
  };
  for (const Case& test : {Case{0, 0}, Case{2, 2}, Case{32, 4}}) {
    SCOPED_TRACE(test.readerThreads);
    incoming.clear();
    listen(test.readerThreads);
    std::vector<std::shared_ptr<platform::XpcConnection>> clients;
    for (int index = 0; index < 4; ++index) clients.push_back(connect());
    const XpcData large(3 * 1024 * 1024 + 7, 0xA5);
    std::vector<std::future<std::vector<std::size_t>>> answers;
    for (auto& client : clients) {
      auto sizes = std::make_shared<std::vector<std::size_t>>();
      auto done = std::make_shared<std::promise<std::vector<std::size_t>>>();
      auto proxy = client->remoteObjectProxy([](const XpcError&) {});
      for (std::size_t size : {1UL, large.size(), 2UL, 3UL}) {
        const bool last = size == 3;
        proxy.call(&Store::echoData, size == large.size() ? large : XpcData(size, 1),
                   [sizes, done, last, large](XpcData echoed) {
                     sizes->push_back(echoed == large || echoed.size() < 4 ? echoed.size() : 0);
                     if (last) done->set_value(*sizes);
                   });
      }
      answers.push_back(done->get_future());
    }
    for (auto& answer : answers) {
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      EXPECT_EQ(answer.get(), (std::vector<std::size_t>{1, large.size(), 2, 3}));
    }
    EXPECT_EQ(platform::XpcBudget::shared().readers(), readersBefore + test.threaded);

    ASSERT_TRUE(testing_support::eventually([&] { return incomingCount() == 4; }));
    clients[0]->invalidate();
    clients[1]->invalidate();
    incoming[2]->invalidate();
    incoming[3]->invalidate();
    EXPECT_TRUE(testing_support::eventually(
        [&] { return platform::XpcBudget::shared().readers() == readersBefore; }));
    EXPECT_TRUE(testing_support::eventually(
        [&] { return !clients[2]->isValid() && !clients[3]->isValid(); }));
    listener->invalidate();
    listener.reset();
  }
}

// Callers whose calls wait in their handlers, more of them than the loop has threads, leave
// another caller served.
TEST_F(XpcReaderThreadTest, HandlersThatWaitHoldUpOnlyTheirOwnCallers) {
  listen(32);
  constexpr int kWaiting = 6;
  std::vector<std::shared_ptr<platform::XpcConnection>> waiting;
  std::vector<std::future<int>> gated;
  for (int index = 0; index < kWaiting; ++index) {
    waiting.push_back(connect());
    auto answered = std::make_shared<std::promise<int>>();
    gated.push_back(answered->get_future());
    waiting.back()
        ->remoteObjectProxy([answered](const XpcError&) { answered->set_value(-1); })
        .call(&Store::waitForGate, [answered](int value) { answered->set_value(value); });
  }
  ASSERT_TRUE(gateService->waitForWaiting(kWaiting));

  auto other = connect();
  std::optional<std::size_t> echoed;
  other->synchronousRemoteObjectProxy([](const XpcError&) {})
      .call(&Store::echoData, XpcData(5, 2), [&](XpcData data) { echoed = data.size(); });
  EXPECT_EQ(echoed, 5U);

  gateService->openGate();
  for (auto& answer : gated) {
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answer.get(), 1);
  }
}

// The service calls a client back synchronously while that client streams notes at it: each
// call gets its own answer and every note is handled once, in order, around them.
TEST_F(XpcReaderThreadTest, AServiceWaitingForItsCallersAnswerKeepsTheCallersOrder) {
  listen(32);
  auto client = connect();
  ASSERT_TRUE(testing_support::eventually([&] { return incomingCount() == 1; }));
  auto service = incoming.front();
  constexpr int kNotes = 2000;
  std::thread streaming([&] {
    auto proxy = client->remoteObjectProxy([](const XpcError&) {});
    for (int value = 0; value < kNotes; ++value) proxy.call(&Store::note, value);
  });
  auto proxy = service->synchronousRemoteObjectProxy([](const XpcError&) {});
  int answered = 0;
  for (int value = 0; value < 200; ++value) {
    std::optional<int> answer;
    proxy.call(&Greeter::greet, value, [&](int reply) { answer = reply; });
    if (answer == value + 1) ++answered;
  }
  streaming.join();
  EXPECT_EQ(answered, 200);
  ASSERT_TRUE(testing_support::eventually([&] { return gateService->notes().size() == kNotes; }))
      << gateService->notes().size();
  const auto notes = gateService->notes();
  for (int value = 0; value < kNotes; ++value) ASSERT_EQ(notes[value], value);
  EXPECT_EQ(platform::XpcBudget::shared().readers(), readersBefore + 1);
}

// An owner that shuts its listener down is done with its peers when that returns: no handler
// of a connection it let in still runs or runs later, and the reader threads are back, so
// nothing of them outlives the owner into the process's clean-up at exit.
TEST_F(XpcReaderThreadTest, ShuttingDownEndsTheConnectionsLetInOnceTheirHandlersReturn) {
  for (const std::size_t readerThreads : {0UL, 32UL}) {
    SCOPED_TRACE(readerThreads);
    gateService = std::make_shared<StoreService>();
    gateService->noteTakes = std::chrono::milliseconds(2);
    listen(readerThreads);
    constexpr int kNotes = 300;
    std::vector<std::shared_ptr<platform::XpcConnection>> clients{connect(), connect()};
    for (auto& client : clients) {
      auto proxy = client->remoteObjectProxy([](const XpcError&) {});
      for (int value = 0; value < kNotes; ++value) proxy.call(&Store::note, value);
    }
    ASSERT_TRUE(testing_support::eventually([&] { return gateService->notes().size() >= 4; }));
    listener->shutDown();
    EXPECT_EQ(gateService->inside, 0);
    EXPECT_EQ(platform::XpcBudget::shared().readers(), readersBefore);
    const auto handled = gateService->notes().size();
    EXPECT_LT(handled, 2U * kNotes);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(gateService->notes().size(), handled);
    EXPECT_TRUE(testing_support::eventually(
        [&] { return !clients[0]->isValid() && !clients[1]->isValid(); }));
    listener.reset();
  }
}

}  // namespace
