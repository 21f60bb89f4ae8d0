#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/config/xpc/OneWayMessage.h"
#include "platform/xpc/XpcConnection.h"
#include "platform/xpc/XpcListener.h"
#include "testing/support/Eventually.h"
#include "testing/support/TestRoot.h"

// A one-way message's sender hears only of a message that could not go: the service refused
// the caller, or was gone before the message could be written to it. A message the service
// took was delivered, whatever the service does with the connection afterwards.
namespace {

using namespace std::chrono_literals;

constexpr const char* kNotesService = "com.velmora.oneway";

class OneWayNotes {
 public:
  static constexpr std::string_view kXpcProtocolName = "Notes";
  template <typename Methods>
  static void describeXpc(Methods& methods) {
    methods.method("note:", &OneWayNotes::note);
  }
  virtual ~OneWayNotes() = default;
  virtual void note(int value) = 0;
};

class OneWayNoteService : public OneWayNotes {
 public:
  explicit OneWayNoteService(bool closeAfterNote) : closeAfterNote_(closeAfterNote) {}
  void note(int value) override {
    received = value;
    // As a daemon that ends, or restarts, right after taking the message.
    if (closeAfterNote_) platform::XpcConnection::current()->invalidate();
  }
  std::atomic<int> received = 0;

 private:
  const bool closeAfterNote_;
};

TEST(OneWayMessageTest, OnlyAMessageThatCouldNotGoIsReportedLost) {
  struct Case {
    const char* name;
    bool letIn;
    bool closeAfterNote;
    // How long the service takes to let the caller in, and how long the sender waits for it.
    std::chrono::milliseconds admission;
    std::chrono::milliseconds grace;
    std::optional<std::string_view> lost;
  };
  for (const Case& test : {
           Case{"taken, the connection kept", true, false, 0ms, 2s, std::nullopt},
           Case{"taken, then the service closes the connection", true, true, 0ms, 2s,
                std::nullopt},
           Case{"the caller refused", false, false, 0ms, 2s, "is invalid"},
           Case{"let in after the grace", true, false, 800ms, 300ms, "did not take the message"},
       }) {
    SCOPED_TRACE(test.name);
    testing_support::TestRoot root;
    auto service = std::make_shared<OneWayNoteService>(test.closeAfterNote);
    auto listener =
        platform::XpcListener::forService(kNotesService, platform::XpcServiceScope::system);
    listener->setDelegate([&](const std::shared_ptr<platform::XpcConnection>& connection) {
      std::this_thread::sleep_for(test.admission);
      if (!test.letIn) return false;
      connection->setExportedObject(platform::XpcExportedObject::of<OneWayNotes>(service));
      connection->resume();
      return true;
    });
    ASSERT_TRUE(listener->resume());

    std::mutex mutex;
    std::optional<std::string> lost;
    const auto start = std::chrono::steady_clock::now();
    auto sent = zv::OneWayMessage::send<OneWayNotes>(
        zv::MachServiceName(kNotesService),
        [](platform::XpcRemoteProxy& proxy) { proxy.call(&OneWayNotes::note, 7); }, test.grace,
        [&](const platform::XpcError& error) {
          std::lock_guard lock(mutex);
          lost = error.description;
        });
    ASSERT_TRUE(sent);
    const bool delivered = test.letIn && test.admission < test.grace;
    if (delivered) {
      EXPECT_TRUE(testing_support::eventually([&] { return service->received == 7; }));
    }
    // Past the grace the sender has let the connection go: nothing is reported any more.
    std::this_thread::sleep_until(start + std::max(test.grace, test.admission) + 500ms);
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(lost.has_value(), test.lost.has_value()) << lost.value_or("");
      if (lost && test.lost) {
        EXPECT_NE(lost->find(*test.lost), std::string::npos) << *lost;
      }
    }
    if (!delivered) {
      EXPECT_EQ(service->received, 0);
    }
    listener->shutDown();
  }
}

// The sender hears of a message that could not go in one way only: the send fails when
// nothing serves the name, and `lost` hears of it once the service was reached, however soon
// it refuses the caller.
TEST(OneWayMessageTest, ANameNothingServesFailsTheSendAndIsNeverReportedLost) {
  testing_support::TestRoot root;
  std::atomic<bool> lost = false;
  auto sent = zv::OneWayMessage::send<OneWayNotes>(
      zv::MachServiceName(kNotesService),
      [](platform::XpcRemoteProxy& proxy) { proxy.call(&OneWayNotes::note, 7); }, 2s,
      [&](const platform::XpcError&) { lost = true; });
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().description.find("is invalid"), std::string::npos)
      << sent.error().description;
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(lost);
}

}  // namespace
