/*
 * Checks the caller validation of QELXPCConnection from both sides. The fixture writes a list of
 * trusted programs into a test root, and a server in this process then answers a separate client
 * program run with the same root, so the peer really is another process. The outcome is read from
 * the client's standard output, the server's count of accepted callers and the captured log. Two
 * further tests play the client here, against a silent peer and an invalidated server.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/config/xpc/tests/XpcTestService.h"
#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "enforcement/policy/xpc/QELXPCConnectionProtocol.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

namespace {

constexpr const char* kService = "com.velmora.qeltest";

class QELXPCConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    // The list must name this process as well as the client: a server that is no agent program
    // itself refuses its callers, as the last case of OtherProgramIsBlockedWithItsReason shows.
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const auto file = root / platform::CodeRequirement::kTrustedProgramsFile;
    testing_support::writeFile(file, std::string(ZV_QEL_TEST_CLIENT) + "\n" + self.string() + "\n");
    ::chmod(file.c_str(), 0644);
  }

  // The object and the handler are set before resume, so the first caller already finds both. The
  // handler captures the fixture, so a test keeps the server in a local variable that ends before
  // the fixture does.
  std::shared_ptr<qel::QELXPCConnection> startServer() {
    auto server = qel::QELXPCConnection::initServer(kService);
    server->setExportedObject(std::make_shared<XpcTestService>("qel"));
    server->setAcceptedHandler([this] { ++accepted; });
    server->resume();
    return server;
  }

  platform::CommandResult runClient(const std::string& program, const std::string& mode,
                                    const std::vector<std::string>& environment = {}) {
    platform::CommandOptions options;
    options.timeout = std::chrono::seconds(20);
    // The client has to resolve the same root as this process, or it would read another list of
    // trusted programs.
    options.addedEnvironment = {"ZV_ROOT=" + root.path().string()};
    options.addedEnvironment.insert(options.addedEnvironment.end(), environment.begin(),
                                    environment.end());
    auto result = platform::runCommand({program, kService, mode}, options);
    // A client that could not be run is recorded as a failure here, and the empty result lets the
    // test go on to its own comparisons.
    EXPECT_TRUE(result);
    return result ? *result : platform::CommandResult{};
  }

  testing_support::TestRoot root;
  testing_support::LogCapture log;
  // Atomic, because the handler that counts may run on another thread than the test that reads.
  std::atomic<int> accepted = 0;
};

// The expected output also fixes the order: the accepted handler prints before the first call
// through the proxy is answered.
TEST_F(QELXPCConnectionTest, SameIdentityClientIsConnectedAfterValidation) {
  auto server = startServer();
  auto result = runClient(ZV_QEL_TEST_CLIENT, "validate");
  EXPECT_EQ(result.standardOutput, "accepted\nhello\n") << result.standardError;
  EXPECT_EQ(accepted, 1);
}

// The error text names the protocol exported at that moment, which proves that the real object was
// not yet reachable. After connect, the same connection answers echo.
TEST_F(QELXPCConnectionTest, AcceptedCallerCanCallNothingButConnectBeforeValidating) {
  auto server = startServer();
  auto result = runClient(ZV_QEL_TEST_CLIENT, "raw");
  EXPECT_EQ(result.standardOutput,
            "before: QELXPCConnectionProtocol has no method echo:with:.\nafter: hello\n")
      << result.standardError;
  EXPECT_EQ(accepted, 1);
}

// A refused caller is named on the refusal line alone, and the reason it is no agent program
// follows on a line of its own, after the platform's programs were tried. Where this process is
// no agent program itself (its program replaced by an upgrade, say), that line says so, and
// blames nothing of the caller's.
TEST_F(QELXPCConnectionTest, OtherProgramIsBlockedWithItsReason) {
  testing_support::TempDir elsewhere;
  const auto copy = elsewhere / "qelclient";
  // The copy has the same content as the listed client, so its path alone makes the difference.
  std::filesystem::copy_file(ZV_QEL_TEST_CLIENT, copy);
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  auto server = startServer();
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> environment;
    std::string process;  // as the kernel names it
    std::string reason;
    // False leaves this process out of the list for the case, so the refusal has to blame the
    // server's side.
    bool selfTrusted = true;
  };
  const Case cases[] = {
      {"a copy outside the agent's programs",
       copy.string(),
       {},
       "qelclient",
       "The program " + copy.string() + " is not agent program."},
      // Its process name is cut to the kernel's fifteen characters.
      {"an agent program started with a loader variable",
       ZV_QEL_TEST_CLIENT,
       {"LD_PRELOAD=libm.so.6"},
       "qel_xpc_test_cl",
       " was started with LD_PRELOAD."},
      {"an agent program, called by a process that is none itself",
       ZV_QEL_TEST_CLIENT,
       {},
       "qel_xpc_test_cl",
       ") is refused because this process (" + std::to_string(::getpid()) +
           ") is no agent program itself: The program " + self.string() + " is not agent program.",
       false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // One server and one log serve all the cases, so the count and the lines of the case before
    // are cleared first.
    accepted = 0;
    log->clear();
    const auto trusted = root / platform::CodeRequirement::kTrustedProgramsFile;
    // The list changes while the server is running. The last case therefore passes only if trust
    // is looked up again for a new caller and not kept from the start.
    testing_support::writeFile(trusted, std::string(ZV_QEL_TEST_CLIENT) + "\n" +
                                            (test.selfTrusted ? self.string() + "\n" : ""));
    ::chmod(trusted.c_str(), 0644);
    auto result = runClient(test.program, "validate", test.environment);
    EXPECT_EQ(result.standardOutput, "invalidated\n");
    // The platform's programs are tried first.
    EXPECT_TRUE(log->contains("requirement 'program \"/usr/bin/sudo\", uid 0'"));
    const auto lines = log->lines();
    const auto refusal = std::find_if(lines.begin(), lines.end(), [&](const auto& line) {
      return line.message == "Process " + test.process + " is blocked from connecting";
    });
    // Both checks must stop the test, since the next line reads the entry after the refusal.
    ASSERT_NE(refusal, lines.end());
    ASSERT_NE(std::next(refusal), lines.end());
    const auto& reason = std::next(refusal)->message;
    // The process id in the parentheses is not known here, so the line is matched by its start and
    // its end.
    EXPECT_TRUE(reason.starts_with("Process " + test.process + " (")) << reason;
    EXPECT_TRUE(reason.ends_with(test.reason)) << reason;
    EXPECT_EQ(accepted, 0);
  }
}

// A peer that lets the caller in but never answers its validation.
class SilentValidator : public qel::QELXPCConnectionProtocol {
 public:
  // Holding on to the reply keeps the call open, so the client meets silence and not a reply that
  // was dropped.
  void connect(platform::XpcReply<> reply) override { held_.push_back(std::move(reply)); }

 private:
  std::vector<platform::XpcReply<>> held_;
};

// The client's resume blocks while it waits for validation, so the time around it measures the
// timeout. With a timeout of 2000 ms, the lower bound of 1950 leaves 50 ms for timer inaccuracy,
// and the upper bound leaves room for a slow machine.
TEST_F(QELXPCConnectionTest, ClientGivesUpWhenThePeerNeverValidates) {
  auto listener = platform::XpcListener::anonymous();
  ASSERT_TRUE(listener);
  auto validator = std::make_shared<SilentValidator>();
  (*listener)->setDelegate([&](const std::shared_ptr<platform::XpcConnection>& connection) {
    connection->setExportedObject(platform::XpcExportedObject::of(validator));
    connection->resume();
    return true;
  });
  ASSERT_TRUE((*listener)->resume());
  auto client = qel::QELXPCConnection::initClient((*listener)->endpoint());
  ASSERT_TRUE(client);
  client->setRemoteInterface(platform::XpcInterface::of<XpcTestProtocol>());
  std::atomic<int> invalidations = 0;
  client->setInvalidationHandler([&] { ++invalidations; });
  client->setAcceptedHandler([] { ADD_FAILURE() << "never validated"; });
  const auto started = std::chrono::steady_clock::now();
  client->resume();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(1950));
  EXPECT_LT(waited, std::chrono::milliseconds(5000));
  EXPECT_FALSE(client->remoteObjectProxy());
  // Leaves time for a second invalidation to arrive, so that a count of 1 means the handler ran
  // once and not just once so far.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(invalidations, 1);
}

TEST_F(QELXPCConnectionTest, NoProxyBeforeValidationAndInvalidatedServerKeepsItsListener) {
  auto client = qel::QELXPCConnection::initClient(kService, true);
  client->setRemoteInterface(platform::XpcInterface::of<XpcTestProtocol>());
  EXPECT_FALSE(client->remoteObjectProxy());
  EXPECT_FALSE(qel::QELXPCConnection::initClient(platform::XpcEndpoint()));

  auto server = startServer();
  server->invalidate();
  EXPECT_TRUE(server->listenerObject());
  // The timeout is a static member, shared by the connections of this process. It is shortened to
  // keep the failing resume brief and must be set back below, because the timing test counts on
  // 2000 ms.
  qel::QELXPCConnection::validationTimeout = std::chrono::milliseconds(300);
  client->resume();
  EXPECT_FALSE(client->remoteObjectProxy());
  qel::QELXPCConnection::validationTimeout = std::chrono::milliseconds(2000);
}

// Needs no fixture, so the names are checked even where SetUp skips the connection tests.
TEST(QELXPCInterfaceTest, ServiceNames) {
  EXPECT_EQ(qel::QELXPCControlInterface::serviceId(), "QV7K2M9XLA.com.quarvent.qeld.xpc");
  EXPECT_EQ(qel::QELXPCNotifierInterface::utilityServiceId(), "com.velmora.qelgui.utility.service");
}

}  // namespace
