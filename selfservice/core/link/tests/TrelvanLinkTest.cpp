// The link to the user application against the stand-in Trelvan as a child process, serving
// its utility service in a private runtime folder the test made.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>

#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "platform/codesign/CodeRequirement.h"
#include "selfservice/core/state/AppState.h"
#include "selfservice/core/state/tests/MainLoop.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/Eventually.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

namespace wrenfield_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::eventually;
using wrenfield::JITModeStatus;

// Runs the link on a main loop against a child process that is steered through lines on its
// standard input and reports through lines on its output. A pushed status has to travel through
// the link and AppState into info, where the tests read it; that path opens once a test calls
// setAgentInfo().
class TrelvanLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    // Both ends check that the other is an agent program.
    const auto trusted = root / platform::CodeRequirement::kTrustedProgramsFile;
    testing_support::writeFile(
        trusted, fs::read_symlink("/proc/self/exe").string() + "\n" + ZV_FAKE_TRELVAN + "\n");
    ::chmod(trusted.c_str(), 0644);
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& line : log->lines()) std::cerr << "log: " << line.message << "\n";
    // The link is still empty when SetUp() skipped the test, as TearDown() runs then too.
    // Cancelling comes first, so that no retry starts while the objects are being released.
    if (link) main.run([&] { link->cancel(); });
    app.reset();
    link.reset();
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  // Waits shorter than the defaults of 2.0 and 1.0 seconds, so that several attempts fit into a
  // short test.
  void make(wrenfield::LinkSettings settings = {std::chrono::duration<double>(0.5),
                                                std::chrono::duration<double>(0.2)}) {
    link = wrenfield::TrelvanLink::create(main.executor(), settings);
    info = wrenfield::AgentInfo::create(main.executor());
    app = std::make_shared<wrenfield::AppState>(
        wrenfield::Authorizer::create(main.executor(), nullptr), link);
    main.run([&] {
      observations.push_back(info->jitModeStatus.observe([&](const auto&, const auto&) {
        // The observer runs on the main loop while the test thread reads the count, hence the
        // lock.
        std::lock_guard lock(mutex);
        ++pushes;
      }));
    });
  }

  std::unique_ptr<ChildProcess> startTrelvan() {
    auto child = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZV_FAKE_TRELVAN},
        std::vector<std::string>{"ZV_ROOT=" + root.path().string(),
                                 "XDG_RUNTIME_DIR=" + runtime.string()});
    // The line "serving" tells that the utility service is up, so a set-up begun after this
    // returns can find it. The child gets the same root and runtime folder as this process, or the
    // two would not meet.
    EXPECT_EQ(child->readLine(120s), "serving") << child->standardError();
    return child;
  }

  // Reads the child's lines until one is `expected`; counts the lines equal to `counted`.
  static bool awaitLine(ChildProcess& child, const std::string& expected,
                        std::chrono::milliseconds within = 10s) {
    // Lines read on the way to the expected one are used up, so a test has to await them in the
    // order in which the child prints them. The deadline is checked between reads of at most 100
    // ms.
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline)
      if (child.readLine(100ms) == expected) return true;
    return false;
  }

  // The link's state belongs to the main loop, so it is read there and not from the test thread.
  bool connected() {
    return main.run([&] { return link->isDravikConnected.wrappedValue(); });
  }
  JITModeStatus status() {
    return main.run([&] { return info->jitModeStatus.wrappedValue(); });
  }
  // A push arrives some time after the child was told to send it, so the status is polled instead
  // of read once.
  bool statusIs(const JITModeStatus& expected) {
    return eventually([&] { return status() == expected; }, 10s);
  }

  testing_support::LogCapture log;
  testing_support::TestRoot root;
  // Built from root, so it has to be declared after it.
  fs::path runtime = root.path() / "run-user";
  MainLoop main;
  std::shared_ptr<wrenfield::TrelvanLink> link;
  std::shared_ptr<wrenfield::AgentInfo> info;
  std::shared_ptr<wrenfield::AppState> app;
  std::vector<zv::PropertyObservation> observations;
  std::mutex mutex;
  std::size_t pushes = 0;
};

TEST_F(TrelvanLinkTest, WithoutTrelvanAttemptsRepeatUntilItComes) {
  make();
  main.run([&] {
    app->setAgentInfo(info);
    link->setupDravikConnection();
  });
  // An attempt takes at most about 0.7 s here, 0.5 s of waiting and 0.2 s of delay, which leaves
  // room for two to fail. No set-up is requested again later: the link that comes up once the
  // child runs is the work of a retry.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(connected());
  auto trelvan = startTrelvan();
  EXPECT_TRUE(awaitLine(*trelvan, "linked"));
  EXPECT_TRUE(eventually([&] { return connected(); }));
}

TEST_F(TrelvanLinkTest, AKilledTrelvanIsNoticedAndARestartedOneLinkedAndHeard) {
  make({std::chrono::duration<double>(2.0), std::chrono::duration<double>(1.0)});
  auto trelvan = startTrelvan();
  // The line gives the mode, the expiry in seconds since 1970 and the request number, with "-" for
  // none. Mode 2 is expected as QELJITModeActive, and 4102444800 is the start of the year 2100 in
  // UTC. It is written before the set-up begins and has to arrive once the link is up.
  trelvan->write("status 2 4102444800 -\n");
  main.run([&] {
    app->setAgentInfo(info);
    link->setupDravikConnection();
  });
  ASSERT_TRUE(awaitLine(*trelvan, "linked"));
  EXPECT_TRUE(statusIs(
      {qel::QELJITModeActive, wrenfield::expiryDateFromSeconds(4102444800.0), std::nullopt}));
  EXPECT_TRUE(connected());

  trelvan->kill(SIGKILL);
  trelvan->wait();
  // Only the broken connection tells of the kill: nothing else would ever clear the link.
  ASSERT_TRUE(eventually([&] { return !connected(); }, 120s));

  // The test requests no set-up for the new child; the retry that follows the broken connection
  // has to find it. A different status then shows that pushes arrive over the new link and that
  // the old value is not simply still there.
  trelvan = startTrelvan();
  trelvan->write("status 1 - RITM0042\n");
  EXPECT_TRUE(awaitLine(*trelvan, "linked", 20s));
  EXPECT_TRUE(statusIs({qel::QELJITModeRequested, std::nullopt, "RITM0042"}));
  EXPECT_TRUE(eventually([&] { return connected(); }));
}

TEST_F(TrelvanLinkTest, SetUpsRequestedTogetherMakeOneLink) {
  make();
  auto trelvan = startTrelvan();
  main.run([&] {
    app->setAgentInfo(info);
    link->setupDravikConnection();
    // Both requests are made in one piece of work on the main loop, so the first cannot finish
    // between them. The second finds the set-up under way and returns.
    link->setupDravikConnection();
    EXPECT_TRUE(link->isReconnectingToDravik());
  });
  ASSERT_TRUE(eventually([&] { return connected(); }));
  std::size_t setups = 1;  // the one awaited below
  // This first "setup" line is the one already counted. The loop below reads on until the child is
  // quiet for 500 ms; a second set-up would print another line and make the count 2.
  ASSERT_TRUE(awaitLine(*trelvan, "setup"));
  while (auto line = trelvan->readLine(500ms)) setups += *line == "setup";
  EXPECT_EQ(setups, 1u);
  // The switch goes over the link.
  EXPECT_TRUE(main.run([&] { return link->toggleJITMode(); }));
  EXPECT_TRUE(awaitLine(*trelvan, "toggle"));
}

TEST_F(TrelvanLinkTest, APushBeforeTheStateIsSetIsDropped) {
  make();
  auto trelvan = startTrelvan();
  main.run([&] { link->setupDravikConnection(); });
  ASSERT_TRUE(awaitLine(*trelvan, "linked"));
  trelvan->write("status 2 4102444800 -\n");
  // A push that must have no effect cannot be awaited, so the test gives it a fixed time to
  // arrive.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(status(), JITModeStatus{});
  main.run([&] { app->setAgentInfo(info); });
  // A different status from the dropped one, so that the match below can only come from this push.
  trelvan->write("status 1 - RITM7\n");
  EXPECT_TRUE(statusIs({qel::QELJITModeRequested, std::nullopt, "RITM7"}));
}

// A flood keeps one hop pending that carries the newest status; odd values are stored as sent.
TEST_F(TrelvanLinkTest, AFloodEndsAtTheNewestAndOddValuesAreTaken) {
  make();
  auto trelvan = startTrelvan();
  main.run([&] {
    app->setAgentInfo(info);
    link->setupDravikConnection();
  });
  ASSERT_TRUE(awaitLine(*trelvan, "linked"));
  // The child's "linked" line can come before the main loop has marked the link as set up, so that
  // is awaited separately.
  ASSERT_TRUE(eventually([&] { return connected(); }));
  trelvan->write("flood 2000\n");
  ASSERT_TRUE(awaitLine(*trelvan, "pushed 2000"));
  EXPECT_TRUE(statusIs({qel::QELJITModeRequested, std::nullopt, "REQ2000"}))
      << "the status held is " << status().ritmNumber.value_or("without a request number");
  {
    std::lock_guard lock(mutex);
    EXPECT_GE(pushes, 1u);
    // How many statuses reach the observer depends on how fast the main loop empties the queue, so
    // only bounds can be checked. The upper one allows a change for each of the 2000 pushes and
    // one more.
    EXPECT_LE(pushes, 2001u);
  }
  // A request number of 1 MiB checks that long text arrives whole. Mode 7 has to be kept as the
  // plain number, and the expiry lies past what the clock can hold, so it is stored as
  // Date::max().
  const std::string huge(1024 * 1024, '7');
  trelvan->write("status 7 253402300799 " + huge + "\n");
  ASSERT_TRUE(eventually([&] { return status().ritmNumber == huge; }, 20s));
  const auto stored = status();
  EXPECT_EQ(static_cast<std::int64_t>(stored.jitMode), 7);
  EXPECT_EQ(stored.expiryDate, wrenfield::Date::max());
}

// Attempts in flight at once, more than the background pool has threads, against a utility
// service that takes connections but never answers: each ends after its wait, and the pool still
// runs other work afterwards (the daemon calls of the window run there).
TEST_F(TrelvanLinkTest, MoreAttemptsAtOnceThanPoolThreadsEachEndAndThePoolStillRuns) {
  const auto folder = runtime / "velmora";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  // The silent socket is bound where the client looks for the utility service, in a file named
  // after the service id.
  const auto path = (folder / qel::QELXPCNotifierInterface::utilityServiceId()).string();
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The length must be strictly smaller than the field, because the copy below takes one byte more
  // for the terminating zero.
  ASSERT_LT(path.size(), sizeof address.sun_path) << path;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Nothing ever calls accept(), yet the kernel completes connections up to the backlog. The
  // clients therefore connect and wait for an answer that does not come; 16 leaves room for all
  // five.
  ASSERT_EQ(::listen(silent, 16), 0);
  const auto validation = qel::QELXPCConnection::validationTimeout;
  // This timeout is shared by the whole process, so the old value is kept above and put back at
  // the end for the tests that follow.
  qel::QELXPCConnection::validationTimeout = 200ms;

  // The retries come long after the test.
  const wrenfield::LinkSettings settings{std::chrono::duration<double>(0.3),
                                         std::chrono::duration<double>(60.0)};
  // One link allows one attempt at a time, so running several at once takes several links.
  std::vector<std::shared_ptr<wrenfield::TrelvanLink>> links;
  for (int i = 0; i < 5; ++i)
    links.push_back(wrenfield::TrelvanLink::create(main.executor(), settings));
  main.run([&] {
    for (auto& each : links) each->setupDravikConnection();
  });
  // The flag goes down in failed(), after the attempt on the pool has given up. Even one after
  // another, five waits of 0.3 s add up to 1.5 s, well within the 10 s allowed.
  const auto settled = [&] {
    return main.run([&] {
      return std::none_of(links.begin(), links.end(),
                          [](const auto& each) { return each->isReconnectingToDravik(); });
    });
  };
  EXPECT_TRUE(eventually(settled, 10s)) << "an attempt never ended";
  EXPECT_FALSE(main.run([&] { return links.front()->isDravikConnected.wrappedValue(); }));
  std::promise<void> ran;
  asio::post(wrenfield::backgroundExecutor(), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready) << "the pool is stuck";

  // Each failed attempt has left a retry waiting for 60 s, which cancel() drops.
  main.run([&] {
    for (auto& each : links) each->cancel();
  });
  qel::QELXPCConnection::validationTimeout = validation;
  ::close(silent);
}

TEST(TrelvanLinkDates, ExpiryDatesOutsideTheClockAreHeldAtItsEnds) {
  using wrenfield::Date;
  using wrenfield::expiryDateFromSeconds;
  EXPECT_EQ(expiryDateFromSeconds(std::nullopt), std::nullopt);
  EXPECT_EQ(expiryDateFromSeconds(std::nan("")), std::nullopt);
  EXPECT_EQ(expiryDateFromSeconds(253402300799.0), Date::max());
  EXPECT_EQ(expiryDateFromSeconds(-1e300), Date::min());
  // Infinity is caught by the same comparison as a finite value that is too large.
  EXPECT_EQ(expiryDateFromSeconds(HUGE_VAL), Date::max());
  // A fraction of a second has to survive the conversion: 1.5 gives 1500 ms, not 1 s.
  EXPECT_EQ(expiryDateFromSeconds(1.5), Date(std::chrono::milliseconds(1500)));
}

}  // namespace
}  // namespace wrenfield_tests
