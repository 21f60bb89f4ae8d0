#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "platform/codesign/CodeObject.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/xpc/XpcConnection.h"
#include "platform/xpc/XpcListener.h"
#include "platform/xpc/XpcRemoteProxy.h"
#include "platform/xpc/linux/LocalSocket.h"
#include "platform/xpc/tests/CountingService.h"
#include "platform/xpc/tests/RawXpcPeer.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/TestRoot.h"

namespace {

constexpr const char* kBindingService = "com.velmora.binding";

platform::XpcMessage countCall() {
  platform::XpcMessage call;
  call.kind = platform::XpcMessage::Kind::call;
  call.id = 1;
  call.method = "countWithReply:";
  return call;
}

std::filesystem::path sleepProgram() { return std::filesystem::canonical("/usr/bin/sleep"); }

// Waits until the process runs the program (its exec is done), for at most two seconds.
void waitForProgram(pid_t pid, const std::filesystem::path& program) {
  const auto exe = std::filesystem::path("/proc") / std::to_string(pid) / "exe";
  for (int tries = 0; tries < 400; ++tries) {
    std::error_code error;
    if (std::filesystem::read_symlink(exe, error) == program) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A child that runs `before` (only system calls: it is a fork of a threaded process), then
// becomes /usr/bin/sleep, an agent program by the trusted-programs list.
class AgentProgramChild {
 public:
  explicit AgentProgramChild(const std::function<void()>& before) {
    const auto program = sleepProgram();
    pid_ = ::fork();
    if (pid_ == 0) {
      before();
      const char* argv[] = {program.c_str(), "30", nullptr};
      ::execv(program.c_str(), const_cast<char* const*>(argv));
      ::_exit(127);
    }
  }
  ~AgentProgramChild() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

sockaddr_un addressOf(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

// A service whose listener runs the caller check as the daemons do, on the connection's own
// peer. The attacker wins the race it needs: its child's exec is done before the check runs.
class XpcCallerBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    const auto trusted = root / platform::CodeRequirement::kTrustedProgramsFile;
    testing_support::writeFile(trusted,
                               sleepProgram().string() + "\n" +
                                   std::filesystem::read_symlink("/proc/self/exe").string() + "\n");
    listener =
        platform::XpcListener::forService(kBindingService, platform::XpcServiceScope::system);
    listener->setDelegate([this](const std::shared_ptr<platform::XpcConnection>& connection) {
      const auto& peer = connection->peerCredentials();
      if (!peer) return false;
      if (peer->pid != ::getpid()) waitForProgram(peer->pid, sleepProgram());
      auto code = platform::CodeObject::forPeer(*peer);
      if (!code || !platform::CodeRequirement::agentProgram().check(*code)) return false;
      connection->setExportedObject(platform::XpcExportedObject::of<Counter>(service));
      connection->resume();
      return true;
    });
    ASSERT_TRUE(listener->resume());
  }
  void TearDown() override {
    if (listener) listener->shutDown();
  }

  std::filesystem::path socketPath() const { return root / "var/run/velmora" / kBindingService; }

  // Waits until the line is logged, for at most five seconds.
  bool logged(const std::string& line) {
    for (int tries = 0; tries < 500; ++tries) {
      if (log->contains(line)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  testing_support::TestRoot root;
  testing_support::LogCapture log;
  std::shared_ptr<CountingService> service = std::make_shared<CountingService>();
  std::shared_ptr<platform::XpcListener> listener;
};

TEST_F(XpcCallerBindingTest, AnAgentProgramsConnectionServesNobodyElse) {
  // The parent keeps the socket its child connected before becoming an agent program.
  {
    platform::UniqueFd shared(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = addressOf(socketPath());
    AgentProgramChild child([&] {
      ::connect(shared.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    });
    RawXpcPeer parent(std::move(shared));
    waitForProgram(child.pid(), sleepProgram());  // it connected before its exec
    ASSERT_TRUE(parent.answerChallenge()) << "the child passed the check";
    parent.send(countCall());
    EXPECT_TRUE(parent.closedByPeer());
    EXPECT_TRUE(
        logged(fmt::format("a message came from process {}, not from the process that was "
                           "let in",
                           ::getpid())));
  }
  // The child writes its call, then becomes the agent program that the check sees.
  {
    const auto address = addressOf(socketPath());
    const auto call = platform::encodeXpcFrame(countCall());
    AgentProgramChild child([&] {
      const int own = ::socket(AF_UNIX, SOCK_STREAM, 0);  // kept across the exec
      if (::connect(own, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const ssize_t written = ::write(own, call.data(), call.size());
        (void)written;
      }
    });
    EXPECT_TRUE(logged("its first message does not answer the challenge"));
  }
  EXPECT_EQ(service->calls, 0) << "no call of another process may be served";

  // A program that passed the check and answered the challenge itself is served.
  auto connection =
      platform::XpcConnection::toService(kBindingService, platform::XpcServiceScope::system);
  connection->setRemoteInterface(platform::XpcInterface::of<Counter>());
  connection->resume();
  std::promise<int> counted;
  connection
      ->remoteObjectProxy([&](const platform::XpcError& error) {
        counted.set_value(-1);
        ADD_FAILURE() << error.description;
      })
      .call(&Counter::count, [&](int calls) { counted.set_value(calls); });
  EXPECT_EQ(counted.get_future().get(), 1);
}

// A call whose handler waits until the test opens its gate.
class GatedCounter : public Counter {
 public:
  void count(platform::XpcReply<int> reply) override {
    if (++calls == 1) {
      entered.set_value();
      gate.get_future().wait();
    }
    reply(calls);
  }
  std::atomic<int> calls = 0;
  std::promise<void> entered;
  std::promise<void> gate;
};

// A child of this (trusted) program that connects the socket it shares with the test and then
// writes, only by system calls, each frame the test hands it through a pipe; it ends when the
// pipe does. The test reads the service's answers on its own copy of the socket.
class RelayChild {
 public:
  RelayChild(int socket, const sockaddr_un& address) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ends[1]);
      if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        ::_exit(1);
      static std::uint8_t buffer[65536];
      for (;;) {
        const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
        if (got <= 0) ::_exit(0);
        for (ssize_t sent = 0; sent < got;) {
          const ssize_t count =
              ::send(socket, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
          if (count <= 0) ::_exit(1);
          sent += count;
        }
      }
    }
    ::close(ends[0]);
    pipe_ = platform::UniqueFd(ends[1]);
    // The test reads nothing before the child has connected.
    for (int tries = 0; tries < 1000; ++tries) {
      sockaddr_un peer{};
      socklen_t length = sizeof peer;
      if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~RelayChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Writes one frame through the child. (Frames stay below the pipe's atomic size.)
  bool write(const platform::XpcMessage& message) {
    const auto frame = platform::encodeXpcFrame(message);
    return ::write(pipe_.get(), frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
  }
  // Closes the pipe and waits until the child has written what it had, ended and been reaped.
  bool endAndReap() {
    pipe_.reset();
    int status = 0;
    const bool ended =
        ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid_ = -1;
    return ended;
  }

 private:
  pid_t pid_ = -1;
  platform::UniqueFd pipe_;
};

// A peer that was let in may write its last call and end before the service reads it (the
// service is busy, or the machine loaded): the call is still its own, and is served, although
// its pid names nobody then, or somebody else.
TEST_F(XpcCallerBindingTest, TheLastCallOfAPeerThatEndedBeforeItWasReadIsServed) {
  auto gated = std::make_shared<GatedCounter>();
  listener->setDelegate([gated](const std::shared_ptr<platform::XpcConnection>& connection) {
    const auto& peer = connection->peerCredentials();
    if (!peer) return false;
    auto code = platform::CodeObject::forPeer(*peer);
    if (!code || !platform::CodeRequirement::agentProgram().check(*code)) return false;
    connection->setExportedObject(platform::XpcExportedObject::of<Counter>(gated));
    connection->resume();
    return true;
  });
  platform::UniqueFd shared(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  RawXpcPeer answers(platform::UniqueFd(::fcntl(shared.get(), F_DUPFD_CLOEXEC, 0)));
  RelayChild child(shared.get(), addressOf(socketPath()));
  auto accept = answers.receive();
  ASSERT_TRUE(accept && accept->kind == platform::XpcMessage::Kind::accept);
  platform::XpcMessage echo;
  echo.kind = platform::XpcMessage::Kind::echo;
  echo.values = accept->values;
  ASSERT_TRUE(child.write(echo));
  ASSERT_TRUE(child.write(countCall()));
  gated->entered.get_future().wait();
  // Written while the service is busy with the first call, and the writer gone before it reads.
  auto second = countCall();
  second.id = 2;
  ASSERT_TRUE(child.write(second));
  ASSERT_TRUE(child.endAndReap());
  gated->gate.set_value();

  std::vector<std::uint64_t> answered;
  for (int replies = 0; replies < 2; ++replies)
    if (auto reply = answers.receive(std::chrono::seconds(20))) answered.push_back(reply->id);
  EXPECT_EQ(answered, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(gated->calls, 2);
  EXPECT_FALSE(log->contains("not from the process that was let in"));
}

// A process that holds CAP_SYS_ADMIN over a pid namespace of its own may name any process there
// as the writer of its messages; an agent program it started there speaks for nobody else,
// because a peer outside this process's pid and user namespaces is not let in.
TEST_F(XpcCallerBindingTest, ASenderClaimedInAnotherPidNamespaceIsRefused) {
  testing_support::ChildProcess probe(
      {ZV_PID_CLAIM_PROBE, socketPath().string(), sleepProgram().string()});
  const auto outcome = probe.readLine(std::chrono::seconds(20));
  const auto status = probe.wait(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 77)
    GTEST_SKIP() << "user and pid namespaces cannot be made here: " << probe.standardError();
  EXPECT_EQ(outcome, "refused") << probe.standardError();
  EXPECT_TRUE(logged("runs in another pid namespace than this process."));
  EXPECT_EQ(service->calls, 0);
}

// What was written to an endpoint's socket before the listener took it arrives without a
// sender and is refused, even from the process the endpoint was given to.
TEST(XpcEndpointBindingTest, BytesWrittenBeforeTheListenerTookTheSocketAreRefused) {
  testing_support::LogCapture log;
  auto service = std::make_shared<CountingService>();
  auto listener = platform::XpcListener::anonymous();
  ASSERT_TRUE(listener);
  (*listener)->setDelegate([&](const std::shared_ptr<platform::XpcConnection>& connection) {
    connection->setExportedObject(platform::XpcExportedObject::of<Counter>(service));
    connection->resume();
    return true;
  });
  ASSERT_TRUE((*listener)->resume());
  auto pair = platform::local_socket::makeSocketPair(false);
  ASSERT_TRUE(pair);
  RawXpcPeer early(std::move(pair->first));
  ASSERT_TRUE(early.send(countCall()));
  std::vector<platform::UniqueFd> handed;
  handed.push_back(std::move(pair->second));
  const std::uint8_t marker = 1;
  ASSERT_EQ(platform::local_socket::sendWithDescriptors((*listener)->endpoint().controlDescriptor(),
                                                        &marker, 1, handed),
            1);
  handed.clear();  // the listener holds the other end now
  EXPECT_TRUE(early.closedByPeer());
  EXPECT_TRUE(log->contains("a message came from a sender the kernel does not name"));
  EXPECT_EQ(service->calls, 0);

  auto connection = platform::XpcConnection::toEndpoint((*listener)->endpoint());
  connection->setRemoteInterface(platform::XpcInterface::of<Counter>());
  connection->resume();
  std::promise<int> counted;
  connection->remoteObjectProxy([&](const platform::XpcError&) { counted.set_value(-1); })
      .call(&Counter::count, [&](int calls) { counted.set_value(calls); });
  EXPECT_EQ(counted.get_future().get(), 1);
  (*listener)->shutDown();
}

}  // namespace
