/*
 * Runs a test daemon as a separate process and checks how it starts, stops, dies and shares its
 * service name. The fixture starts the daemon and waits for its ready line; the tests then reach
 * it through a client process or through a typed client in the test itself, and judge it by
 * replies, exit status and log text. The last test needs no child daemon: it drives a Daemon
 * object without a listener directly.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/config/xpc/Daemon.h"
#include "base/config/xpc/RemoteXPCService.h"
#include "base/config/xpc/tests/XpcTestFixture.h"
#include "base/config/xpc/tests/XpcTestService.h"
#include "testing/support/ChildProcess.h"

namespace {

constexpr const char* kService = "com.velmora.zvtestd";
using Service = zv::RemoteXPCService<XpcTestProtocol>;

class DaemonTest : public XpcTestFixture {
 protected:
  // Returns once the daemon has printed its ready line, so a test may connect at once. A wrong
  // line is recorded as a failure but does not end the test here: gtest's ASSERT macros need a
  // function that returns void.
  std::unique_ptr<testing_support::ChildProcess> startDaemon() {
    auto daemon = std::make_unique<testing_support::ChildProcess>(
        std::vector<std::string>{ZV_XPC_TEST_DAEMON, kService}, childEnvironment());
    EXPECT_EQ(daemon->readLine(), "ready") << daemon->standardError();
    return daemon;
  }
};

TEST_F(DaemonTest, StopLogsAndExitsWithStatusZero) {
  auto daemon = startDaemon();
  // End of input is the daemon's cue to stop, so the exit awaited next is an orderly one and not a
  // death by signal.
  daemon->closeStandardInput();
  const auto status = daemon->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  const auto errors = daemon->standardError();
  EXPECT_NE(
      errors.find(
          "Starting (unknown app name) ((unknown bundle identifier)): v(unknown app version)."),
      std::string::npos);
  EXPECT_NE(errors.find("Waiting for connections..."), std::string::npos);
  EXPECT_NE(errors.find("Stopping (unknown app name)..."), std::string::npos);
}

TEST_F(DaemonTest, SecondInstanceCannotTakeTheSocket) {
  auto first = startDaemon();
  testing_support::ChildProcess second({ZV_XPC_TEST_DAEMON, kService}, childEnvironment());
  const auto status = second.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(
      second.standardError().find("Unable to listen on com.velmora.zvtestd: The service "
                                  "com.velmora.zvtestd is already served by another process."),
      std::string::npos)
      << second.standardError();
  // The first daemon must still answer: the failed start of the second may not have removed or
  // replaced the socket in use.
  auto result = runClient({ZV_XPC_TEST_CLIENT, kService, "version"});
  EXPECT_EQ(result.standardOutput, "1.2.3\n");
}

TEST_F(DaemonTest, StaleSocketOfADeadDaemonIsReplaced) {
  // SIGKILL cannot be caught, so the daemon gets no chance to clean up and its successor meets
  // what it left behind under the same name.
  startDaemon()->kill(SIGKILL);
  auto next = startDaemon();
  auto result = runClient({ZV_XPC_TEST_CLIENT, kService, "version"});
  EXPECT_EQ(result.standardOutput, "1.2.3\n");
}

TEST_F(DaemonTest, KillingTheServerMidCallFailsTheCallOnce) {
  auto daemon = startDaemon();
  std::atomic<int> completions = 0;
  std::promise<zv::XPCResult<std::string>> outcome;
  {
    // The client object goes away at the end of this block with its second call still open; that
    // call must stay pending until the daemon dies.
    auto service = Service::connect(zv::MachServiceName(kService));
    // The version first, so that the connection is known to be accepted.
    ASSERT_TRUE(service
                    .withValueCompletion<std::string>([](auto& proxy, auto completion) {
                      proxy.call(&XpcTestProtocol::reportVersion, completion);
                    })
                    .get());
    service.withValueCompletion<std::string>(
        [](auto& proxy, auto completion) { proxy.call(&XpcTestProtocol::holdReply, completion); },
        [&](zv::XPCResult<std::string> result) {
          // A promise throws when set twice, so only the first completion sets it; a second one
          // shows up in the count checked at the end.
          if (++completions == 1) outcome.set_value(std::move(result));
        });
  }
  // Gives the held call time to reach the daemon, so that the kill strikes in the middle of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  daemon->kill(SIGKILL);
  auto future = outcome.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto result = future.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().isTransport(platform::XpcError::connectionInterrupted));
  // Leaves room for a wrongly repeated completion to arrive before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(completions, 1);
}

TEST_F(DaemonTest, AnonymousEndpointIsReachedThroughTheDescriptorAlone) {
  auto daemon = startDaemon();
  auto listener = platform::XpcListener::anonymous();
  ASSERT_TRUE(listener);
  std::atomic<pid_t> caller = 0;
  (*listener)->setDelegate([&](const std::shared_ptr<platform::XpcConnection>& connection) {
    // Three outcomes stay distinguishable: 0 if nobody connected, -1 if the peer had no
    // credentials, otherwise the caller's process ID.
    caller = connection->peerCredentials() ? connection->peerCredentials()->pid : -1;
    connection->setExportedObject(
        platform::XpcExportedObject::of(std::make_shared<XpcTestService>("anonymous")));
    connection->resume();
    return true;
  });
  ASSERT_TRUE((*listener)->resume());
  const auto endpoint = (*listener)->endpoint();
  sockaddr_un address{};
  // Goes in as the size of the buffer and comes back as the size of the address. For an unnamed
  // Unix socket that is the family field alone, with no path after it.
  socklen_t length = sizeof(address);
  ASSERT_EQ(
      ::getsockname(endpoint.controlDescriptor(), reinterpret_cast<sockaddr*>(&address), &length),
      0);
  EXPECT_EQ(length, sizeof(sa_family_t)) << "the endpoint must have no address";
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(root / "var/run/velmora"))
    names.push_back(entry.path().filename().string());
  // A directory is listed in no fixed order. Once sorted, the socket's name comes before the same
  // name with .lock added, and a third entry would betray a socket made for the anonymous
  // listener.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{kService, std::string(kService) + ".lock"}));

  auto service = Service::connect(zv::MachServiceName(kService));
  auto answer = service
                    .withValueCompletion<std::string>([&](auto& proxy, auto completion) {
                      proxy.call(&XpcTestProtocol::callEndpoint, endpoint, completion);
                    })
                    .get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "anonymous");
  // The answer was produced in this process, and the daemon was the one that asked for it: the
  // endpoint sent as an argument worked on the other side.
  EXPECT_EQ(caller, daemon->pid());
}

TEST(DaemonFrameTest, DaemonWithoutListenerStartsAndStopsWithStatusZero) {
  testing_support::LogCapture log;
  zv::Daemon daemon;
  ASSERT_TRUE(daemon.start());
  EXPECT_TRUE(log->contains(
      "Starting (unknown app name) ((unknown bundle identifier)): v(unknown app version)."));
  EXPECT_FALSE(log->contains("Waiting for connections..."));
  // EXPECT_EXIT runs the statement in a child process, so the exit that stop() performs does not
  // end the test program.
  EXPECT_EXIT(daemon.stop(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
