// The link to the user application against the stand-in Trelvan as a child process, serving
// its utility service in a private runtime folder the test made.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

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
    if (link) main.run([&] { link->cancel(); });
    app.reset();
    link.reset();
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  void make(wrenfield::LinkSettings settings = {std::chrono::duration<double>(0.5),
                                                std::chrono::duration<double>(0.2)}) {
    link = wrenfield::TrelvanLink::create(main.executor(), settings);
    info = wrenfield::AgentInfo::create(main.executor());
    app = std::make_shared<wrenfield::AppState>(
        wrenfield::Authorizer::create(main.executor(), nullptr), link);
    main.run([&] {
      observations.push_back(info->jitModeStatus.observe([&](const auto&, const auto&) {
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
    EXPECT_EQ(child->readLine(20s), "serving") << child->standardError();
    return child;
  }

  // Reads the child's lines until one is `expected`; counts the lines equal to `counted`.
  static bool awaitLine(ChildProcess& child, const std::string& expected,
                        std::chrono::milliseconds within = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline)
      if (child.readLine(100ms) == expected) return true;
    return false;
  }

  bool connected() {
    return main.run([&] { return link->isDravikConnected.wrappedValue(); });
  }
  JITModeStatus status() {
    return main.run([&] { return info->jitModeStatus.wrappedValue(); });
  }
  bool statusIs(const JITModeStatus& expected) {
    return eventually([&] { return status() == expected; }, 10s);
  }

  testing_support::LogCapture log;
  testing_support::TestRoot root;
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
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(connected());
  auto trelvan = startTrelvan();
  EXPECT_TRUE(awaitLine(*trelvan, "linked"));
  EXPECT_TRUE(eventually([&] { return connected(); }));
}

TEST_F(TrelvanLinkTest, AKilledTrelvanIsNoticedAndARestartedOneLinkedAndHeard) {
  make({std::chrono::duration<double>(2.0), std::chrono::duration<double>(1.0)});
  auto trelvan = startTrelvan();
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
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !connected(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 1800ms);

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
    link->setupDravikConnection();
    EXPECT_TRUE(link->isReconnectingToDravik());
  });
  ASSERT_TRUE(eventually([&] { return connected(); }));
  std::size_t setups = 1;  // the one awaited below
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
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(status(), JITModeStatus{});
  main.run([&] { app->setAgentInfo(info); });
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
  ASSERT_TRUE(eventually([&] { return connected(); }));
  trelvan->write("flood 2000\n");
  ASSERT_TRUE(awaitLine(*trelvan, "pushed 2000"));
  EXPECT_TRUE(statusIs({qel::QELJITModeRequested, std::nullopt, "REQ2000"}));
  {
    std::lock_guard lock(mutex);
    EXPECT_GE(pushes, 1u);
    EXPECT_LE(pushes, 2001u);
  }
  const std::string huge(1024 * 1024, '7');
  trelvan->write("status 7 253402300799 " + huge + "\n");
  ASSERT_TRUE(eventually([&] { return status().ritmNumber == huge; }, 20s));
  const auto stored = status();
  EXPECT_EQ(static_cast<std::int64_t>(stored.jitMode), 7);
  EXPECT_EQ(stored.expiryDate, wrenfield::Date::max());
}

TEST(TrelvanLinkDates, ExpiryDatesOutsideTheClockAreHeldAtItsEnds) {
  using wrenfield::Date;
  using wrenfield::expiryDateFromSeconds;
  EXPECT_EQ(expiryDateFromSeconds(std::nullopt), std::nullopt);
  EXPECT_EQ(expiryDateFromSeconds(std::nan("")), std::nullopt);
  EXPECT_EQ(expiryDateFromSeconds(253402300799.0), Date::max());
  EXPECT_EQ(expiryDateFromSeconds(-1e300), Date::min());
  EXPECT_EQ(expiryDateFromSeconds(HUGE_VAL), Date::max());
  EXPECT_EQ(expiryDateFromSeconds(1.5), Date(std::chrono::milliseconds(1500)));
}

}  // namespace
}  // namespace wrenfield_tests
