#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "platform/xpc/XpcConnection.h"
#include "platform/xpc/XpcListener.h"
#include "platform/xpc/XpcRemoteProxy.h"
#include "platform/xpc/XpcRuntime.h"
#include "platform/xpc/tests/CountingService.h"

// XpcRuntime::stop() as a plug-in's copy of the layer calls it before the host unloads it: its
// own process, since it ends every thread of the layer and frees the loop.
namespace {

using namespace std::chrono_literals;

std::atomic<int> endedThreads = 0;

// Runs as its thread ends, after everything the thread said about being done: the last of the
// layer's code a thread runs.
struct ThreadEnd {
  ~ThreadEnd() {
    std::this_thread::sleep_for(300ms);
    ++endedThreads;
  }
};
thread_local ThreadEnd threadEnd;

void watchThisThreadsEnd() { static_cast<void>(&threadEnd); }

class WatchedCounter : public CountingService {
 public:
  void count(platform::XpcReply<int> reply) override {
    watchThisThreadsEnd();
    CountingService::count(std::move(reply));
  }
};

std::size_t openDescriptors() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// One call through a new listener and a client of it, both closed again; the delegate runs
// `onAccept` on the thread that accepts the caller. The count the service answered, -1 on an
// error, or nothing when no answer came.
std::optional<int> countOnce(const std::shared_ptr<CountingService>& service,
                             const std::function<void()>& onAccept = [] {}) {
  auto listener = platform::XpcListener::anonymous();
  if (!listener) return std::nullopt;
  (*listener)->setDelegate([&](const std::shared_ptr<platform::XpcConnection>& connection) {
    onAccept();
    connection->setExportedObject(platform::XpcExportedObject::of<Counter>(service));
    connection->resume();
    return true;
  });
  if (!(*listener)->resume()) return std::nullopt;
  auto client = platform::XpcConnection::toEndpoint((*listener)->endpoint());
  client->setRemoteInterface(platform::XpcInterface::of<Counter>());
  client->resume();
  std::promise<int> counted;
  client->remoteObjectProxy([&](const platform::XpcError&) { counted.set_value(-1); })
      .call(&Counter::count, [&](int calls) { counted.set_value(calls); });
  auto answer = counted.get_future();
  std::optional<int> result;
  if (answer.wait_for(20s) == std::future_status::ready) result = answer.get();
  client->invalidateAndWait();
  (*listener)->shutDown();
  return result;
}

// A caller's connection is checked on a thread of the listener's checks and read on a thread
// of its own; once its owner has shut the listener down, stop() returns only when both threads
// have ended, and with nothing of the layer left it frees the loop's descriptors too.
TEST(XpcRuntimeStopTest, StopReturnsOnceEveryThreadHasEndedAndFreesTheUnusedLoop) {
  const auto descriptors = openDescriptors();
  EXPECT_EQ(countOnce(std::make_shared<WatchedCounter>(), watchThisThreadsEnd), 1);
  platform::XpcRuntime::stop();
  EXPECT_EQ(endedThreads, 2);
  EXPECT_EQ(openDescriptors(), descriptors);

  // The next use starts a new loop.
  EXPECT_EQ(countOnce(std::make_shared<CountingService>()), 1);
}

}  // namespace
