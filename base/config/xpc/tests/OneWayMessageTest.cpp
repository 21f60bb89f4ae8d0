#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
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
    bool lost;
  };
  for (const Case& test : {Case{"taken, the connection kept", true, false, false},
                           Case{"taken, then the service closes the connection", true, true, false},
                           Case{"the caller refused", false, false, true}}) {
    SCOPED_TRACE(test.name);
    testing_support::TestRoot root;
    auto service = std::make_shared<OneWayNoteService>(test.closeAfterNote);
    auto listener =
        platform::XpcListener::forService(kNotesService, platform::XpcServiceScope::system);
    listener->setDelegate([&](const std::shared_ptr<platform::XpcConnection>& connection) {
      if (!test.letIn) return false;
      connection->setExportedObject(platform::XpcExportedObject::of<OneWayNotes>(service));
      connection->resume();
      return true;
    });
    ASSERT_TRUE(listener->resume());

    std::mutex mutex;
    std::optional<std::string> lost;
    const auto grace = 500ms;
    auto sent = zv::OneWayMessage::send<OneWayNotes>(
        zv::MachServiceName(kNotesService),
        [](platform::XpcRemoteProxy& proxy) { proxy.call(&OneWayNotes::note, 7); }, grace,
        [&](const platform::XpcError& error) {
          std::lock_guard lock(mutex);
          lost = error.description;
        });
    ASSERT_TRUE(sent);
    if (test.letIn) {
      EXPECT_TRUE(testing_support::eventually([&] { return service->received == 7; }));
    }
    // Past the grace the sender has let the connection go: nothing is reported any more.
    std::this_thread::sleep_for(grace + 500ms);
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(lost.has_value(), test.lost) << lost.value_or("");
    }
    listener->shutDown();
  }
}

}  // namespace
