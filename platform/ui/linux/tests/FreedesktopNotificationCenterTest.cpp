// Desktop notifications against a notification server of the test's own on a private bus.
#include <QDBusVirtualObject>
#include <QPointer>
#include <QThread>
#include <thread>

#include "platform/ui/linux/FreedesktopNotificationCenter.h"
#include "platform/ui/linux/QtMainThread.h"
#include "platform/ui/linux/tests/OffscreenApplication.h"
#include "platform/ui/linux/tests/PrivateBus.h"

namespace platform::ui {
namespace {

using testing::processEventsUntil;

constexpr const char* kInterface = "org.freedesktop.Notifications";

// Answers Notify and GetCapabilities, and sends the signals a user's clicks would.
class FakeNotificationServer : public QDBusVirtualObject {
 public:
  // The object goes on the bus before the service name is claimed, so a client that finds the name
  // already finds something answering at its path.
  FakeNotificationServer(QDBusConnection bus, QStringList capabilities)
      : bus_(std::move(bus)), capabilities_(std::move(capabilities)) {
    bus_.registerVirtualObject(FreedesktopNotificationCenter::kPath, this);
    bus_.registerService(FreedesktopNotificationCenter::kService);
  }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() == "GetCapabilities") {
      connection.send(message.createReply(QVariant(capabilities_)));
    } else if (message.member() == "Notify") {
      // Recorded before the reply goes out, so a test that has seen its request complete also
      // finds the call here.
      calls.push_back(message.arguments());
      // The second argument is the id to replace, 0 meaning none. A first request sends 0 and gets
      // 1, its repeat sends 1 and gets 1 back, and another event sends 0 and gets 2. Counting up
      // before use keeps 0 from being given out as an id.
      const uint replaces = message.arguments().at(1).toUInt();
      connection.send(message.createReply(QVariant(replaces != 0 ? replaces : ++lastId_)));
    } else {
      // Returning false leaves the message to Qt, which answers the caller with an error.
      return false;
    }
    return true;
  }
  QString introspect(const QString&) const override { return {}; }
  // The second argument keeps the type the caller gives it, and the signals differ there:
  // ActionInvoked carries a string, NotificationClosed an unsigned reason, hence 2u and not 2. It
  // is sent on the connection that owns the service name, which is what sets it apart from a
  // spoofed one.
  void emitSignal(const char* name, uint id, const QVariant& second) {
    auto signal =
        QDBusMessage::createSignal(FreedesktopNotificationCenter::kPath, kInterface, name);
    signal << id << second;
    bus_.send(signal);
  }

  // The raw argument lists of Notify in order of arrival. The tests read them by position: 0
  // application name, 1 replaced id, 3 title, 4 body, 5 actions, 7 timeout.
  std::vector<QList<QVariant>> calls;

 private:
  QDBusConnection bus_;
  QStringList capabilities_;
  uint lastId_ = 0;
};

// The subtitle and body hold tags and an ampersand so that escaped and unescaped text can be told
// apart.
NotificationRequest request(std::string identifier, std::string category = "plain") {
  return {std::move(identifier),
          {"thread",
           "Title",
           "Sub <i>title</i>",
           "Body & <b>more</b>",
           std::move(category),
           {{"idx", 7}}}};
}

class FreedesktopNotifications : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon could not be started";
  }
  // The server must be on the bus before the center asks for authorization. Both live on this
  // thread, so the answer arrives only while events are processed.
  void start(QStringList capabilities) {
    server = std::make_unique<FakeNotificationServer>(bus.connect("server"), capabilities);
    center = std::make_unique<FreedesktopNotificationCenter>(bus.connect("client"));
    // Only "approved" has a dismiss action. That is why a close by the user yields a response for
    // one category and none for the other.
    center->setCategories(
        {{"plain", {}, "", false, false}, {"approved", {{"dismiss", "Dismiss"}}, "", true, false}});
    center->setResponseHandler([this](const NotificationResponse& response) {
      responses.push_back(response.actionIdentifier + " " + response.request.identifier);
    });
    bool answered = false;
    center->requestAuthorization([&](bool granted, std::optional<std::string> error) {
      answered = true;
      EXPECT_TRUE(granted) << error.value_or("");
    });
    ASSERT_TRUE(processEventsUntil([&] { return answered; }));
  }
  // Shows the request; answers the server's id for it.
  uint show(NotificationRequest shown) {
    // The outer optional says whether the callback ran, the inner one holds its error. A timeout
    // therefore reads as "no answer" below and fails, while success is an engaged outer value with
    // nothing inside.
    std::optional<std::optional<std::string>> result;
    center->add(std::move(shown), [&](std::optional<std::string> error) { result = error; });
    EXPECT_TRUE(processEventsUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result.value_or("no answer"), std::nullopt);
    return server->calls.empty() ? 0 : server->calls.size();
  }

  // Declared first so that it is destroyed after the server and the center, which use its
  // connections.
  testing::PrivateBus bus;
  std::unique_ptr<FakeNotificationServer> server;
  std::unique_ptr<FreedesktopNotificationCenter> center;
  std::vector<std::string> responses;
};

TEST_F(FreedesktopNotifications, NotifyCarriesTheLinesActionsAndReplacesTheEventsLastOne) {
  start({"body", "actions"});
  show(request("event-7", "approved"));
  show(request("event-7", "approved"));
  show(request("event-8"));
  ASSERT_EQ(server->calls.size(), 3u);
  const auto& first = server->calls[0];
  EXPECT_EQ(first.at(0).toString(), "Trelvan");
  EXPECT_EQ(first.at(1).toUInt(), 0u);
  EXPECT_EQ(first.at(3).toString(), "Title");
  // Without body markup the text goes as it is.
  EXPECT_EQ(first.at(4).toString(), "Sub <i>title</i>\nBody & <b>more</b>");
  // Actions are a flat list of key and label pairs, with the click on the notification itself,
  // "default", ahead of the category's own.
  EXPECT_EQ(first.at(5).toStringList(), (QStringList{"default", "Open", "dismiss", "Dismiss"}));
  // In the notification protocol -1 leaves the expiry time to the server.
  EXPECT_EQ(first.at(7).toInt(), -1);
  EXPECT_EQ(server->calls[1].at(1).toUInt(), 1u);  // the same event replaces its notification
  EXPECT_EQ(server->calls[2].at(1).toUInt(), 0u);
  EXPECT_EQ(server->calls[2].at(5).toStringList(), (QStringList{"default", "Open"}));
  // Sorted because the test does not rely on the order of the answer. Three Notify calls leave two
  // identifiers, since the second call replaced the first.
  auto shown = center->deliveredIdentifiers();
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"event-7", "event-8"}));
}

// The request has the same text as in the test above, so the "body-markup" capability is what
// makes the center escape it. The line break between subtitle and body stays as it is.
TEST_F(FreedesktopNotifications, AMarkupServerGetsTheTextEscaped) {
  start({"body", "body-markup"});
  show(request("event-7"));
  ASSERT_EQ(server->calls.size(), 1u);
  EXPECT_EQ(server->calls[0].at(4).toString(),
            "Sub &lt;i&gt;title&lt;/i&gt;\nBody &amp; &lt;b&gt;more&lt;/b&gt;");
}

TEST_F(FreedesktopNotifications, ClicksAndClosesBecomeResponsesAndSpoofedSignalsAreIgnored) {
  start({"body", "actions"});
  show(request("clicked", "approved"));    // id 1
  show(request("dismissed", "approved"));  // id 2
  show(request("expired", "approved"));    // id 3
  show(request("closed", "plain"));        // id 4

  // Another program on the bus claims the user clicked.
  auto spoofer = bus.connect("spoofer");
  // Path, interface, member and id all match a real click; only the sending connection differs.
  auto spoofed =
      QDBusMessage::createSignal(FreedesktopNotificationCenter::kPath, kInterface, "ActionInvoked");
  spoofed << 1u << QString("default");
  spoofer.send(spoofed);

  server->emitSignal("ActionInvoked", 1, QString("default"));
  server->emitSignal("NotificationClosed", 1, 2u);  // the close after a click is no dismissal
  server->emitSignal("NotificationClosed", 2, 2u);  // closed by the user
  server->emitSignal("NotificationClosed", 3, 1u);  // expired
  server->emitSignal("NotificationClosed", 4, 2u);  // no dismiss action in its category
  // The server's signals arrive in the order sent, so once the list is empty the close of id 4,
  // the last one, has been handled and the responses are complete.
  ASSERT_TRUE(processEventsUntil([&] { return center->deliveredIdentifiers().empty(); }));
  EXPECT_EQ(responses, (std::vector<std::string>{"default clicked", "dismiss dismissed"}));
}

TEST_F(FreedesktopNotifications, WithoutAServerAuthorizationAndNotificationsFail) {
  // Built without start(), so nobody owns the service name on this bus.
  center = std::make_unique<FreedesktopNotificationCenter>(bus.connect("client"));
  std::optional<std::string> why;
  bool answered = false;
  center->requestAuthorization([&](bool granted, std::optional<std::string> error) {
    answered = true;
    EXPECT_FALSE(granted);
    why = error;
  });
  ASSERT_TRUE(processEventsUntil([&] { return answered; }));
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("the desktop notification service does not answer"), std::string::npos);
  std::optional<std::optional<std::string>> result;
  center->add(request("event"), [&](std::optional<std::string> error) { result = error; });
  ASSERT_TRUE(processEventsUntil([&] { return result.has_value(); }));
  // The callback ran and was given an error: a request made after the refusal is still answered.
  EXPECT_TRUE(result->has_value());
}

// The center goes with notifications it was asked for still waiting for the Qt thread: that
// work goes with it, never onto a freed center. The application lets go of its center on its
// own thread: the center is then deleted on the Qt thread.
TEST_F(FreedesktopNotifications, WorkStillWaitingGoesWithTheCenter) {
  start({"body"});
  const auto askTwenty = [](FreedesktopNotificationCenter& asked) {
    for (int index = 0; index < 20; ++index)
      asked.add(request("event-" + std::to_string(index)), {});
  };
  // No events are processed between these requests and the reset, so all twenty are still waiting
  // when the center goes.
  askTwenty(*center);
  center.reset();
  // The condition never holds, so this runs events for the full 200 ms and gives any leftover work
  // the chance to show itself.
  processEventsUntil([] { return false; }, 200);
  EXPECT_TRUE(server->calls.empty());

  auto shared = makeQtOwned<FreedesktopNotificationCenter>(bus.connect("client"));
  QThread* deletedOn = nullptr;
  // Connected without a context object, the lambda runs directly on whichever thread destroys the
  // center, so it records the right one.
  QObject::connect(shared.get(), &QObject::destroyed,
                   [&] { deletedOn = QThread::currentThread(); });
  const QPointer<FreedesktopNotificationCenter> watched(shared.get());
  // The pointer moves into the thread, which then drops it itself. Joining blocks the Qt thread
  // meanwhile, so the requests and the release all happen before any event is processed here.
  std::thread([&askTwenty, shared = std::move(shared)]() mutable {
    askTwenty(*shared);
    shared.reset();
  }).join();
  ASSERT_TRUE(processEventsUntil([&] { return watched.isNull(); }));
  EXPECT_EQ(deletedOn, QThread::currentThread());
}

}  // namespace
}  // namespace platform::ui
