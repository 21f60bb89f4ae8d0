/*
 * Checks each bridge of the typed client against a real listener in the same process. The fixture
 * starts a service whose replies are picked by the call's argument; a test opens a client, makes
 * the call in a bridge's body and inspects the value or error that comes out. Other tests use a
 * name nobody serves, to see that calls fail promptly and complete once. Handlers capture locals
 * by reference, so the tests wait on futures before those locals go out of scope.
 */
#include <gtest/gtest.h>

#include <asio/bind_executor.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <future>

#include "base/config/xpc/RemoteXPCService.h"
#include "base/config/xpc/XPCConnectionExtensions.h"
#include "base/config/xpc/XPCService.h"
#include "base/config/xpc/tests/XpcTestFixture.h"
#include "base/config/xpc/tests/XpcTestService.h"
#include "platform/xpc/XpcRuntime.h"

namespace {

constexpr const char* kBridgeService = "com.velmora.zvtest.bridges";

struct Sample {
  int count = 0;
  std::string name;
  // Generates the JSON conversions for both fields. Reading throws when a key is absent or has the
  // wrong type, so both must be present in the reply.
  NLOHMANN_DEFINE_TYPE_INTRUSIVE(Sample, count, name)
};

// Replies shaped the ways the bridges take them; the argument picks the case.
class BridgeProtocol {
 public:
  static constexpr std::string_view kXpcProtocolName = "BridgeProtocol";
  template <typename Methods>
  static void describeXpc(Methods& methods) {
    methods.method("valueAndError:with:", &BridgeProtocol::valueAndError);
    methods.method("bytes:with:", &BridgeProtocol::bytes);
    methods.method("failure:with:", &BridgeProtocol::failure);
  }
  virtual ~BridgeProtocol() = default;
  // Both parts are optional so that the service can also send the odd combinations, both at once
  // or neither, which the bridge has to settle.
  virtual void valueAndError(
      std::string which,
      platform::XpcReply<std::optional<std::string>, std::optional<platform::XpcError>> reply) = 0;
  virtual void bytes(
      std::string which,
      platform::XpcReply<std::optional<platform::XpcData>, std::optional<platform::XpcError>>
          reply) = 0;
  virtual void failure(bool fail, platform::XpcReply<std::optional<platform::XpcError>> reply) = 0;
};

// Code 7 lies outside the client's own codes 1 to 3, so an error passed through from the service
// cannot be taken for one the bridge made.
const platform::XpcError kServiceError{"com.velmora.zvtest", 7, "It failed."};

// The call's error, or an empty one when it succeeded.
template <typename T>
platform::XpcError errorOf(const zv::XPCResult<T>& result) {
  // A result that holds a value has no error to read, hence the test first. An unexpected success
  // then shows up as a failed comparison.
  return result ? platform::XpcError{} : result.error();
}

class BridgeService : public BridgeProtocol {
 public:
  void valueAndError(
      std::string which,
      platform::XpcReply<std::optional<std::string>, std::optional<platform::XpcError>> reply)
      override {
    // Matches by substring, so one argument can ask for both parts: "value+error" fills the two,
    // "error" only the second, and "none" leaves both empty.
    reply(which.find("value") != std::string::npos ? std::optional<std::string>("value")
                                                   : std::nullopt,
          which.find("error") != std::string::npos ? std::optional(kServiceError) : std::nullopt);
  }
  void bytes(std::string which,
             platform::XpcReply<std::optional<platform::XpcData>, std::optional<platform::XpcError>>
                 reply) override {
    if (which == "none") return reply(std::nullopt, std::nullopt);
    // Any other argument is echoed as the reply's bytes, which lets a test choose exactly what the
    // decoder is given.
    reply(platform::XpcData(which.begin(), which.end()), std::nullopt);
  }
  void failure(bool fail, platform::XpcReply<std::optional<platform::XpcError>> reply) override {
    reply(fail ? std::optional(kServiceError) : std::nullopt);
  }
};

class RemoteXPCServiceTest : public XpcTestFixture {
 protected:
  void SetUp() override {
    XpcTestFixture::SetUp();
    // Client and service share this process, so the requirement is checked against the test
    // program itself; if it did not pass, the calls would fail.
    service_ = std::make_unique<zv::XPCService>(zv::MachServiceName(kBridgeService),
                                                std::make_shared<BridgeService>(),
                                                zv::defaultRequirement());
    ASSERT_TRUE(service_->start());
  }

  zv::RemoteXPCService<BridgeProtocol> client() const {
    return zv::RemoteXPCService<BridgeProtocol>::connect(zv::MachServiceName(kBridgeService));
  }

  // The temporary client lives to the end of the full expression, which includes get(). It
  // therefore outlasts the call, and so does the argument captured by reference.
  zv::XPCResult<std::string> valueAndError(const std::string& which) const {
    return client()
        .withValueErrorCompletion<std::string>([&](auto& proxy, auto completion) {
          proxy.call(&BridgeProtocol::valueAndError, which, completion);
        })
        .get();
  }

  std::unique_ptr<zv::XPCService> service_;
};

// With both parts present the error wins and the value is dropped; with neither, the client
// supplies its own error, code 2.
TEST_F(RemoteXPCServiceTest, ValueErrorCompletionPrefersTheErrorAndNeedsOneOfThem) {
  EXPECT_EQ(valueAndError("value"), "value");
  EXPECT_EQ(errorOf(valueAndError("value+error")), kServiceError);
  EXPECT_EQ(errorOf(valueAndError("error")), kServiceError);
  EXPECT_EQ(errorOf(valueAndError("none")).code,
            static_cast<int>(zv::RemoteXPCServiceError::missingBothValueAndError));
}

TEST_F(RemoteXPCServiceTest, DecodingCompletionDecodesJsonOrFails) {
  const auto decode = [&](const std::string& which) {
    return client()
        .withDecodingCompletion<Sample>([&](auto& proxy, auto completion) {
          proxy.call(&BridgeProtocol::bytes, which, completion);
        })
        .get();
  };
  auto sample = decode(R"({"count": 3, "name": "three"})");
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->count, 3);
  EXPECT_EQ(sample->name, "three");
  EXPECT_EQ(errorOf(decode("none")).code,
            static_cast<int>(zv::RemoteXPCServiceError::missingBothValueAndError));
  // Bytes that arrived but do not decode give code 3, whereas a reply without any bytes gives code
  // 2 above.
  EXPECT_EQ(errorOf(decode("")).code, static_cast<int>(zv::RemoteXPCServiceError::decodingFailed));
}

TEST_F(RemoteXPCServiceTest, ErrorResultServiceAndContinuationBridges) {
  const auto failure = [&](bool fail) {
    return client()
        .withErrorCompletion([&](auto& proxy, auto completion) {
          proxy.call(&BridgeProtocol::failure, fail, completion);
        })
        .get();
  };
  // A reply without an error is the success case: the result has no value to carry and merely
  // tests true.
  EXPECT_TRUE(failure(false));
  EXPECT_EQ(errorOf(failure(true)), kServiceError);

  // The body completes without using the proxy, so 42 shows that the bridge hands on the body's
  // result as it is, with no reply from the service involved.
  auto result = client()
                    .withResultCompletion<int>(
                        [](auto&, auto completion) { completion(zv::XPCResult<int>(42)); })
                    .get();
  EXPECT_EQ(result, 42);
  // Here the body has no completion to call; what it returns is the outcome, and a returned error
  // reaches the caller unchanged.
  auto service =
      client()
          .withService([](auto&) -> zv::XPCResult<void> { return std::unexpected(kServiceError); })
          .get();
  EXPECT_EQ(errorOf(service), kServiceError);
  // Signals that both resumes have run. The first resume alone can make the future ready, while
  // the reply handler is still at work on another thread.
  std::promise<void> resumedTwice;
  auto continued = client()
                       .withContinuation<std::string>([&](auto& proxy, auto continuation) {
                         proxy.call(&BridgeProtocol::valueAndError, std::string("value"),
                                    [&, continuation](std::optional<std::string> value,
                                                      std::optional<platform::XpcError>) {
                                      continuation.resume(*value);
                                      // The second resume must change nothing for the caller, who
                                      // still gets "value"; it only leaves a log line.
                                      continuation.resume(std::string("twice"));
                                      resumedTwice.set_value();
                                    });
                       })
                       .get();
  EXPECT_EQ(continued, "value");
  // Without this wait the log could be read before the second resume has written to it.
  resumedTwice.get_future().wait();
  EXPECT_TRUE(log->contains("was resumed more than once."));
}

TEST_F(RemoteXPCServiceTest, ProxyOfAnotherProtocolIsATypeMismatch) {
  // The service does export BridgeProtocol, but this connection was given the interface of
  // XpcTestProtocol. The bridge compares that with its own protocol and fails before the body
  // runs, with code 1.
  auto connection = zv::makeServiceConnection<XpcTestProtocol>(zv::MachServiceName(kBridgeService));
  auto result =
      zv::RemoteXPCService<BridgeProtocol>::borrowing(connection)
          .withErrorCompletion([](auto&, auto) { ADD_FAILURE() << "the body must not run"; })
          .get();
  EXPECT_EQ(errorOf(result).code, static_cast<int>(zv::RemoteXPCServiceError::serviceTypeMismatch));
  EXPECT_TRUE(connection->isValid()) << "a borrowed connection stays its owner's";
  // Its owner ends it: left open, its reader would outlive the test into the process's exit.
  connection->invalidateAndWait();
}

TEST_F(RemoteXPCServiceTest, EveryConnectMakesANewConnection) {
  // Both temporary clients live until the comparison is done, so the two connections exist side by
  // side and cannot differ or match by a reused address.
  EXPECT_NE(client().connection(), client().connection());
}

TEST_F(RemoteXPCServiceTest, MissingServiceFailsEveryCallWithoutWaiting) {
  // Connecting to an absent name reports nothing by itself; the failure comes with each call.
  auto missing = zv::RemoteXPCService<BridgeProtocol>::connect(
      zv::MachServiceName("com.velmora.zvtest.absent"));
  // The second round uses the same client, to show that a connection already known to be invalid
  // still answers a new call instead of leaving it pending.
  for (int call = 0; call < 2; ++call) {
    auto future = missing.withErrorCompletion([](auto& proxy, auto completion) {
      proxy.call(&BridgeProtocol::failure, false, completion);
    });
    // The five seconds only keep a hang from blocking the test run; an error is expected well
    // before.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(errorOf(future.get()).isTransport(platform::XpcError::connectionInvalid));
  }
  // A body whose call the refused connection fails after the body returned resumed once.
  for (int call = 0; call < 20; ++call) {
    // Two events compete to finish this operation: the body's successful return and the
    // connection's failure of the call made in it. Repeating it 20 times gives both orders a
    // chance to occur.
    auto future = missing.withService([](auto& proxy) -> zv::XPCResult<void> {
      proxy.call(&BridgeProtocol::failure, false, [](std::optional<platform::XpcError>) {});
      return {};
    });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The outcome is not judged, only that there is one; the log check below covers a double
    // finish.
    future.get();
  }
  // The same words are logged when a continuation is resumed twice, as the bridge test above
  // provokes, so a count of zero means that no operation here finished twice.
  EXPECT_EQ(log->count("more than once"), 0u);
}

TEST_F(RemoteXPCServiceTest, ResultComesBackOnTheCallersStrand) {
  auto strand = asio::make_strand(platform::XpcRuntime::context());
  std::promise<bool> onStrand;
  // The temporary client is gone when this statement ends, possibly before the reply is in. The
  // handler must run all the same, and the promise it sets is awaited below.
  client().withErrorCompletion(
      [](auto& proxy, auto completion) { proxy.call(&BridgeProtocol::failure, false, completion); },
      asio::bind_executor(strand, [&](zv::XPCResult<void>) {
        onStrand.set_value(strand.running_in_this_thread());
      }));
  EXPECT_TRUE(onStrand.get_future().get());
}

TEST_F(RemoteXPCServiceTest, ConnectionProxyReportsErrorsOnStandardOutput) {
  auto connection =
      zv::makeServiceConnection<BridgeProtocol>(zv::MachServiceName("com.velmora.zvtest.absent"));
  std::promise<void> released;
  // Capture starts before the call, since the error may be printed from another thread as soon as
  // the call is made.
  testing::internal::CaptureStdout();
  zv::remoteProxyReportingErrors(connection, [&] {
    released.set_value();
  }).call(&BridgeProtocol::failure, false, [](std::optional<platform::XpcError>) {});
  // The error handler prints and flushes before it releases, so the whole line is in the captured
  // output once this wait returns.
  released.get_future().wait();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error connecting to service com.velmora.zvtest.absent: The connection to the service "
            "com.velmora.zvtest.absent is invalid.\n");
}

}  // namespace
