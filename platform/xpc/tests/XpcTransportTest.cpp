#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/xpc/XpcConnection.h"
#include "platform/xpc/XpcListener.h"
#include "platform/xpc/XpcMessage.h"
#include "platform/xpc/XpcRemoteProxy.h"
#include "platform/xpc/linux/LocalSocket.h"
#include "platform/xpc/tests/RawXpcPeer.h"
#include "testing/support/Eventually.h"
#include "testing/support/TestRoot.h"

namespace {

using platform::XpcError;

class Sample {
 public:
  static constexpr std::string_view kXpcProtocolName = "Sample";
  template <typename Methods>
  static void describeXpc(Methods& methods) {
    methods.method("data:with:", &Sample::data);
    methods.method("drop:", &Sample::drop);
    methods.method("hold:", &Sample::hold);
  }
  virtual ~Sample() = default;
  virtual void data(platform::XpcData bytes, platform::XpcReply<platform::XpcData> reply) = 0;
  virtual void drop(platform::XpcReply<std::string> reply) = 0;
  virtual void hold(platform::XpcReply<std::string> reply) = 0;
};

// What a newer peer may call and an older service lacks.
class Extended : public Sample {
 public:
  static constexpr std::string_view kXpcProtocolName = "Extended";
  template <typename Methods>
  static void describeXpc(Methods& methods) {
    methods.template extends<Sample>();
    methods.method("newer:", &Extended::newer);
  }
  virtual void newer(platform::XpcReply<std::string> reply) = 0;
};

class SampleService : public Sample {
 public:
  void data(platform::XpcData bytes, platform::XpcReply<platform::XpcData> reply) override {
    reply(bytes);
  }
  void drop(platform::XpcReply<std::string>) override {}
  void hold(platform::XpcReply<std::string> reply) override { held.push_back(reply); }
  std::vector<platform::XpcReply<std::string>> held;
};

class XpcTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { listen(); }
  void TearDown() override {
    if (listener) listener->shutDown();
  }

  void listen() {
    listener = platform::XpcListener::forService("com.velmora.transport",
                                                 platform::XpcServiceScope::system);
    listener->setDelegate([this](const std::shared_ptr<platform::XpcConnection>& connection) {
      if (refuse) return false;
      accepted.push_back(connection);
      auto exported = platform::XpcExportedObject::of(service);
      if (gate) exported = exported.withGate(gate);
      connection->setExportedObject(exported);
      connection->resume();
      return true;
    });
    auto started = listener->resume();
    ASSERT_TRUE(started) << started.error().description;
  }

  // Handlers are set before the connection opens: a refusal may come at once.
  template <typename P = Sample>
  std::shared_ptr<platform::XpcConnection> connect(std::function<void()> onInvalid = nullptr,
                                                   std::function<void()> onInterrupt = nullptr) {
    auto connection = platform::XpcConnection::toService("com.velmora.transport",
                                                         platform::XpcServiceScope::system);
    connection->setRemoteInterface(platform::XpcInterface::of<P>());
    connection->setInvalidationHandler(std::move(onInvalid));
    connection->setInterruptionHandler(std::move(onInterrupt));
    connection->resume();
    return connection;
  }

  // Calls hold: or drop: and gives back the error, counting how often anything came back.
  std::future<XpcError> callFailing(const std::shared_ptr<platform::XpcConnection>& connection,
                                    void (Sample::*method)(platform::XpcReply<std::string>)) {
    auto error = std::make_shared<std::promise<XpcError>>();
    connection
        ->remoteObjectProxy([error, this](const XpcError& failure) {
          if (++answers == 1) error->set_value(failure);
        })
        .call(method, [this](std::string) { ++answers; });
    return error->get_future();
  }

  testing_support::TestRoot root;
  testing_support::LogCapture log;
  std::shared_ptr<SampleService> service = std::make_shared<SampleService>();
  std::shared_ptr<platform::XpcListener> listener;
  std::vector<std::shared_ptr<platform::XpcConnection>> accepted;
  std::atomic<bool> refuse = false;
  std::atomic<int> answers = 0;
  platform::XpcExportedObject::Gate gate;
};

TEST(XpcMessageTest, FramesCarryBinaryAsBytesAndRefuseOversizedOrMalformedBodies) {
  platform::XpcMessage message;
  message.kind = platform::XpcMessage::Kind::call;
  message.id = 7;
  message.method = "data:with:";
  message.values =
      nlohmann::json::array({nlohmann::json::binary(std::vector<std::uint8_t>(6176, 0xAB))});
  const auto frame = encodeXpcFrame(message);
  EXPECT_LT(frame.size(), 6176u + 64u) << "bytes must not travel as a list of numbers";
  platform::XpcFrameReader reader;
  reader.append(frame.data(), 100);
  EXPECT_FALSE(reader.next());
  reader.append(frame.data() + 100, frame.size() - 100);
  auto body = reader.next();
  ASSERT_TRUE(body && *body);
  auto decoded = platform::decodeXpcBody(**body);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->message.method, "data:with:");
  EXPECT_EQ(decoded->message.values[0].get_binary().size(), 6176u);

  const std::uint8_t huge[] = {0x7f, 0xff, 0xff, 0xff};
  platform::XpcFrameReader oversized;
  oversized.append(huge, sizeof huge);
  auto refused = oversized.next();
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  const std::uint8_t garbage[] = {0xc1, 0x00};
  EXPECT_FALSE(platform::decodeXpcBody(garbage));
  EXPECT_FALSE(platform::decodeXpcBody(std::vector<std::uint8_t>(4, 0x91)))
      << "a body cut off inside its values";
  EXPECT_FALSE(platform::decodeXpcBody(nlohmann::json::to_msgpack({{"kind", 1}, {"id", 1}})))
      << "a call needs a method";
}

// Numbers the message's fields hold must be whole and in range: a float there was converted
// with undefined behaviour (found by the frame fuzz target).
TEST(XpcMessageTest, FieldsThatAreNoWholeNumbersAreMalformed) {
  const auto body = [](nlohmann::json kind, nlohmann::json id, nlohmann::json descriptors) {
    nlohmann::json message{{"kind", kind}, {"id", id}, {"method", "count"}};
    if (!descriptors.is_null()) message["descriptors"] = descriptors;
    return nlohmann::json::to_msgpack(message);
  };
  EXPECT_TRUE(platform::decodeXpcBody(body(1, 7, 0)));
  const struct {
    nlohmann::json kind, id, descriptors;
  } cases[] = {
      {1, 2.21814e+130, nullptr}, {1, -1, nullptr},   {1.5, 7, nullptr},
      {4294967297u, 7, nullptr},  {1, 7, 1e300},      {1, 7, -3},
      {1, "7", nullptr},          {1e19, 7, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind.dump() + " " + c.id.dump() + " " + c.descriptors.dump());
    const auto decoded = platform::decodeXpcBody(body(c.kind, c.id, c.descriptors));
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().description.starts_with("Malformed message: "))
        << decoded.error().description;
  }
}

// An argument, or an element of one, that must be a whole number is refused when it is a
// float or out of the type's range: the JSON library converted a huge float with undefined
// behaviour and wrapped a negative number into a huge unsigned one (found by the frame fuzz
// target).
TEST(XpcCoderTest, NumbersThatAreNoWholeNumbersInRangeAreInvalidArguments) {
  platform::XpcDecoder decoder({});
  EXPECT_EQ(platform::XpcCoder<std::uint64_t>::decode(7, decoder), 7u);
  EXPECT_EQ(platform::XpcCoder<std::int32_t>::decode(-7, decoder), -7);
  EXPECT_EQ(platform::XpcCoder<double>::decode(5.42885e+67, decoder), 5.42885e+67);
  for (const nlohmann::json& bad : {nlohmann::json(5.42885e+67), nlohmann::json(1.5),
                                    nlohmann::json(-42), nlohmann::json("7")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(platform::XpcCoder<std::uint64_t>::decode(bad, decoder));
    EXPECT_FALSE((platform::XpcCoder<std::vector<std::uint64_t>>::decode({1, bad}, decoder)));
    EXPECT_FALSE((platform::XpcCoder<std::map<std::string, std::uint64_t>>::decode(
        {{"a", 1}, {"b", bad}}, decoder)));
  }
  EXPECT_FALSE(platform::XpcCoder<std::int32_t>::decode(4294967296u, decoder));
  const std::map<std::string, std::vector<std::int64_t>> nested{{"a", {1, -2}}, {"b", {}}};
  platform::XpcEncoder encoder;
  EXPECT_EQ((platform::XpcCoder<std::map<std::string, std::vector<std::int64_t>>>::decode(
                platform::XpcCoder<decltype(nested)>::encode(nested, encoder), decoder)),
            nested);
}

// An idle connection keeps no memory of the large messages it once carried, whether the next
// message began in the same read or comes later.
TEST(XpcMessageTest, ReaderGivesBackALargeMessagesMemoryOnceItIsTaken) {
  platform::XpcMessage large;
  large.kind = platform::XpcMessage::Kind::notify;
  large.method = "data:with:";
  large.values =
      nlohmann::json::array({nlohmann::json::binary(std::vector<std::uint8_t>(4 << 20, 0xAB))});
  platform::XpcMessage small;
  small.kind = platform::XpcMessage::Kind::notify;
  small.method = "data:with:";
  const auto largeFrame = encodeXpcFrame(large);
  const auto smallFrame = encodeXpcFrame(small);
  for (const bool nextInSameRead : {false, true}) {
    SCOPED_TRACE(nextInSameRead ? "the next message began in the same read" : "a later message");
    platform::XpcFrameReader reader;
    auto bytes = largeFrame;
    if (nextInSameRead) bytes.insert(bytes.end(), smallFrame.begin(), smallFrame.begin() + 3);
    reader.append(bytes.data(), bytes.size());
    ASSERT_TRUE(reader.next());
    EXPECT_GE(reader.heldBytes(), largeFrame.size());
    const std::size_t rest = nextInSameRead ? 3 : 0;
    reader.append(smallFrame.data() + rest, smallFrame.size() - rest);
    auto body = reader.next();
    ASSERT_TRUE(body && *body);
    EXPECT_LT(reader.heldBytes(), 1024u * 1024u);
  }
}

// The reader descends one level per nesting: values deeper than any the protocol sends are
// refused before they can exhaust the reading thread's stack.
TEST(XpcMessageTest, DeeplyNestedValuesAreRefused) {
  const auto nested = [](int depth) {
    nlohmann::json value = "leaf";
    for (int level = 0; level < depth; ++level) value = nlohmann::json::array({value});
    platform::XpcMessage message;
    message.kind = platform::XpcMessage::Kind::call;
    message.method = "m:";
    message.values = nlohmann::json::array({value});
    const auto frame = platform::encodeXpcFrame(message);
    return std::vector<std::uint8_t>(frame.begin() + 4, frame.end());
  };
  // The body's map and its list of values take two levels.
  EXPECT_TRUE(platform::decodeXpcBody(nested(62)));
  auto refused = platform::decodeXpcBody(nested(63));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().description, "Malformed message: values nested deeper than 64 levels");
  std::vector<std::uint8_t> million(1024 * 1024, 0x91);
  EXPECT_FALSE(platform::decodeXpcBody(million));
}

TEST_F(XpcTransportTest, DecodedValuesRoundTrip) {
  auto connection = connect();
  std::promise<platform::XpcData> echoed;
  const platform::XpcData payload(6176, 0x5A);
  connection->remoteObjectProxy([](const XpcError& error) { ADD_FAILURE() << error.description; })
      .call(&Sample::data, payload, [&](platform::XpcData bytes) { echoed.set_value(bytes); });
  EXPECT_EQ(echoed.get_future().get(), payload);
}

TEST_F(XpcTransportTest, ReplyReleasedUnansweredFailsTheCall) {
  auto error = callFailing(connect(), &Sample::drop).get();
  EXPECT_TRUE(error.isTransport(XpcError::replyDropped));
}

TEST_F(XpcTransportTest, MethodThePeerLacksFailsAndTheConnectionGoesOn) {
  auto connection = connect<Extended>();
  std::promise<XpcError> failed;
  connection->remoteObjectProxy([&](const XpcError& error) { failed.set_value(error); })
      .call(&Extended::newer, [](std::string) { ADD_FAILURE(); });
  EXPECT_TRUE(failed.get_future().get().isTransport(XpcError::methodUnknown));
  std::promise<platform::XpcData> echoed;
  connection->remoteObjectProxy(nullptr).call(
      &Sample::data, platform::XpcData{1},
      [&](platform::XpcData bytes) { echoed.set_value(bytes); });
  EXPECT_EQ(echoed.get_future().get(), platform::XpcData{1});
}

// A gate refuses single calls by name, knowing who calls; the refused call gets the gate's
// error and the connection goes on.
class XpcGatedTransportTest : public XpcTransportTest {
 protected:
  void SetUp() override {
    gate = [this](std::string_view method) -> std::expected<void, XpcError> {
      const auto caller = platform::XpcConnection::current();
      if (caller && caller->peerCredentials()) callerPids.push_back(caller->peerCredentials()->pid);
      if (method != "hold:") return {};
      return std::unexpected(XpcError{"com.velmora.gate", 1, "hold: is not for this caller"});
    };
    XpcTransportTest::SetUp();
  }
  std::vector<pid_t> callerPids;
};

TEST_F(XpcGatedTransportTest, TheGateRefusesACallByNameAndTheConnectionGoesOn) {
  auto connection = connect();
  const auto refused = callFailing(connection, &Sample::hold).get();
  EXPECT_EQ(refused, (XpcError{"com.velmora.gate", 1, "hold: is not for this caller"}));
  EXPECT_TRUE(service->held.empty()) << "the object was called";
  std::promise<platform::XpcData> echoed;
  connection->remoteObjectProxy(nullptr).call(
      &Sample::data, platform::XpcData{2},
      [&](platform::XpcData bytes) { echoed.set_value(bytes); });
  EXPECT_EQ(echoed.get_future().get(), platform::XpcData{2});
  EXPECT_EQ(callerPids, (std::vector<pid_t>{::getpid(), ::getpid()}));
  EXPECT_TRUE(
      log->contains("Refused the call hold: on com.velmora.transport: hold: is not for "
                    "this caller"));
}

TEST_F(XpcTransportTest, RefusedConnectionFailsEveryCallOnceWithInvalid) {
  refuse = true;
  std::atomic<int> invalidations = 0;
  auto connection = connect([&] { ++invalidations; });
  EXPECT_TRUE(
      callFailing(connection, &Sample::hold).get().isTransport(XpcError::connectionInvalid));
  answers = 0;
  EXPECT_TRUE(
      callFailing(connection, &Sample::hold).get().isTransport(XpcError::connectionInvalid));
  EXPECT_TRUE(testing_support::eventually([&] { return invalidations > 0; }));
  // Nothing more comes of the connection: neither a second invalidation nor a second answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(invalidations, 1);
  EXPECT_EQ(answers, 1);
}

TEST_F(XpcTransportTest, PeerEndingMidCallInterruptsOnce) {
  std::atomic<int> interruptions = 0;
  std::atomic<int> invalidations = 0;
  auto connection = connect([&] { ++invalidations; }, [&] { ++interruptions; });
  auto error = callFailing(connection, &Sample::hold);
  while (service->held.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  accepted.front()->invalidate();
  EXPECT_TRUE(error.get().isTransport(XpcError::connectionInterrupted));
  EXPECT_TRUE(testing_support::eventually([&] { return interruptions > 0; }));
  // Nothing more comes of the call or the connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(interruptions, 1);
  EXPECT_EQ(invalidations, 0);
}

std::vector<std::uint8_t> frameOf(std::vector<std::uint8_t> body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  body.insert(body.begin(),
              {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
               static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
  return body;
}

TEST_F(XpcTransportTest, PeersThatBreakTheProtocolAreCutOffAndTheListenerGoesOn) {
  platform::XpcMessage call;
  call.kind = platform::XpcMessage::Kind::call;
  call.id = 1;
  call.method = "data:with:";
  struct Case {
    const char* name;
    bool answerChallenge;
    std::vector<std::uint8_t> bytes;
    std::string logged;
  };
  const Case cases[] = {
      {"garbage", false, frameOf({0xc1, 0xc1}), "Malformed message"},
      {"a call before the challenge's answer", false, platform::encodeXpcFrame(call),
       "its first message does not answer the challenge"},
      {"a large message before the challenge's answer",
       false,
       {0x00, 0x10, 0x00, 0x00},
       "Malformed message: 1048576 bytes exceed the limit"},
      {"values nested a million levels deep", true,
       frameOf(std::vector<std::uint8_t>(1024 * 1024, 0x91)),
       "Malformed message: values nested deeper than 64 levels"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    log->clear();
    auto peer = RawXpcPeer::connectTo(root / "var/run/velmora/com.velmora.transport");
    if (item.answerChallenge) {
      ASSERT_TRUE(peer.answerChallenge());
    }
    peer.sendBytes(item.bytes);
    EXPECT_TRUE(peer.closedByPeer());
    EXPECT_TRUE(log->contains("Closing the connection to com.velmora.transport: " + item.logged))
        << item.logged;
  }
  std::promise<platform::XpcData> echoed;
  connect()->remoteObjectProxy(nullptr).call(
      &Sample::data, platform::XpcData{2},
      [&](platform::XpcData bytes) { echoed.set_value(bytes); });
  EXPECT_EQ(echoed.get_future().get(), platform::XpcData{2});
}

TEST_F(XpcTransportTest, PerUserServiceFolderMustBeTheUsersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  testing_support::TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  auto own =
      platform::XpcListener::forService("com.velmora.peruser", platform::XpcServiceScope::user);
  ASSERT_TRUE(own->resume());
  struct stat info {};
  ASSERT_EQ(::stat((runtime / "velmora").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::chown((runtime / "velmora").c_str(), 65534, 65534), 0);
  auto connection =
      platform::XpcConnection::toService("com.velmora.peruser", platform::XpcServiceScope::user);
  connection->setRemoteInterface(platform::XpcInterface::of<Sample>());
  connection->resume();
  EXPECT_FALSE(connection->isValid());
  EXPECT_TRUE(log->contains("belongs to uid 65534"));
  ::unsetenv("XDG_RUNTIME_DIR");
}

// A service stopped in a process can be served again at once, by this process or another:
// a daemon restarting its listeners never finds its own name taken.
TEST_F(XpcTransportTest, AnInvalidatedServiceCanBeServedAgainAtOnce) {
  for (int round = 0; round < 50; ++round) {
    listener->invalidate();
    listen();
    ASSERT_FALSE(HasFatalFailure()) << "round " << round;
  }
  const auto bytes = platform::XpcData{1, 2, 3};
  auto echoed = std::make_shared<std::promise<platform::XpcData>>();
  connect()
      ->remoteObjectProxy([](const XpcError&) {})
      .call(&Sample::data, bytes, [echoed](platform::XpcData data) { echoed->set_value(data); });
  auto answer = echoed->get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(answer.get(), bytes);
}

// A client that finds the service's name connects: the name never stands for a socket that does
// not listen yet (a daemon's clients wait for the name, then call at once).
TEST(XpcServiceSocketTest, TheNameAppearsOnlyOnceTheSocketListens) {
  testing_support::TestRoot root;
  const std::string name = "com.velmora.appearing";
  const auto folder = platform::local_socket::serviceFolder(platform::XpcServiceScope::system);
  ASSERT_TRUE(folder) << folder.error();
  for (int round = 0; round < 50; ++round) {
    std::filesystem::create_directories(*folder);
    // What a bind cut short by a crash left behind is no obstacle.
    ::close(::open((*folder / (name + "~")).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    auto bound = std::async(std::launch::async, [&] {
      return platform::local_socket::bindService(name, platform::XpcServiceScope::system);
    });
    while (bound.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (!std::filesystem::exists(*folder / name)) continue;
      const auto connected =
          platform::local_socket::connectToService(name, platform::XpcServiceScope::system);
      ASSERT_TRUE(connected) << "round " << round << ": " << connected.error();
      break;
    }
    const auto socket = bound.get();
    ASSERT_TRUE(socket) << socket.error().description;
    EXPECT_EQ(socket->path, *folder / name);
    EXPECT_FALSE(std::filesystem::exists(*folder / (name + "~")));
    std::filesystem::remove(socket->path);
  }
}

}  // namespace
