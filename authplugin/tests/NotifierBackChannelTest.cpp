#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "authplugin/QELEvaluateMechanism.h"
#include "authplugin/QelAuthPlugin.h"
#include "authplugin/tests/MapEngine.h"
#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/system/scripted/ScriptedConsoleUser.h"
#include "platform/xpc/XpcConnection.h"
#include "testing/fakeqeld/FakeQeld.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/Eventually.h"
#include "testing/support/TestRoot.h"

namespace {

using namespace std::chrono_literals;
using authplugin::QelAuthPlugin;
using authplugin_tests::MapEngine;
using testing_support::eventually;

constexpr const char* kNewListenerLine =
    "The enforcement service did not connect back: a new listener follows";
constexpr const char* kHandOver = "setAuthPluginNotificationListener:";

// The host's credential window, which the plug-in finds by name in the process: it records each
// prompt and answers as an administrator would.
std::mutex windowMutex;
std::vector<std::string> windowPrompts;

}  // namespace

extern "C" int zv_authorization_ask_credentials(ZvAuthEngineRef, const char* prompt, char* name,
                                                size_t nameSize, char* password,
                                                size_t passwordSize) {
  {
    std::lock_guard lock(windowMutex);
    windowPrompts.emplace_back(prompt);
  }
  std::snprintf(name, nameSize, "%s", "alice");
  std::snprintf(password, passwordSize, "%s", "secret");
  return 1;
}

extern "C" int zv_authorization_check_administrator(ZvAuthEngineRef, const char* name,
                                                    size_t nameLength, const char* password,
                                                    size_t passwordLength) {
  return std::string_view(name, nameLength) == "alice" &&
         std::string_view(password, passwordLength) == "secret";
}

namespace {

std::size_t entriesOf(const char* folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                std::filesystem::directory_iterator()));
}

// The fewest threads and descriptors of this process over a few looks: an attempt under way
// holds its next listener for a moment.
std::pair<std::size_t, std::size_t> settledThreadsAndDescriptors() {
  std::size_t threads = SIZE_MAX, descriptors = SIZE_MAX;
  for (int look = 0; look < 50; ++look) {
    threads = std::min(threads, entriesOf("/proc/self/task"));
    descriptors = std::min(descriptors, entriesOf("/proc/self/fd"));
    std::this_thread::sleep_for(10ms);
  }
  return {threads, descriptors};
}

// The plug-in object in this process with the enforcement service's stand-in (or none), the
// console user under the test's control, and its log captured. This process and the notifier
// peer program are the trusted programs of the test's root.
class NotifierBackChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    const auto trusted = root / platform::CodeRequirement::kTrustedProgramsFile;
    testing_support::writeFile(trusted, std::filesystem::canonical("/proc/self/exe").string() +
                                            "\n" + ZV_NOTIFIER_PEER + "\n");
    ::chmod(trusted.c_str(), 0644);
    timing("1");
  }

  void TearDown() override {
    plugin.reset();
    for (auto& fake : fakes) fake->stop();
  }

  // The plug-in's acceptance wait and answer wait, in seconds, read when it is created.
  void timing(const std::string& acceptance, const std::string& answer = "120") {
    const auto file = root / "etc/velmora/timing.json";
    testing_support::writeFile(file, R"({"authorizationPluginAnswerWait": )" + answer +
                                         R"(, "authorizationPluginAcceptanceWait": )" + acceptance +
                                         "}");
    ::chmod(file.c_str(), 0644);
  }

  std::shared_ptr<testing_support::FakeQeld> serveQeld(bool connectsBack = true) {
    auto fake = testing_support::FakeQeld::serve();
    if (fake) fake->connectsBack = connectsBack;
    fakes.push_back(fake);
    return fake;
  }
  void createPlugin() { plugin = std::make_unique<QelAuthPlugin>(&MapEngine::callbacks, console); }

  static std::size_t handOvers(const testing_support::FakeQeld& fake) {
    const auto calls = fake.calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), kHandOver));
  }
  // Whether the count stays as it is for several acceptance waits.
  static bool staysAt(const testing_support::FakeQeld& fake, std::size_t count) {
    std::this_thread::sleep_for(3500ms);
    return handOvers(fake) == count;
  }
  // Whether the listeners handed over to every fake so far are the one each of `changes` asked
  // for, and at most one more for each listener qeld did not connect back to within the
  // acceptance wait (a loaded machine can take longer to check its caller); and whether, once
  // `current` has connected back to the last one, no listener follows for longer than that wait.
  ::testing::AssertionResult settlesAt(testing_support::FakeQeld& current, std::size_t changes) {
    const auto total = [&] {
      std::size_t count = 0;
      for (const auto& fake : fakes) count += handOvers(*fake);
      return count;
    };
    if (!eventually([&] { return total() >= changes; }, 120s))
      return ::testing::AssertionFailure() << total() << " hand-overs for " << changes << " changes";
    if (!current.connectedBackToLastListener(120s))
      return ::testing::AssertionFailure() << "qeld never connected back to the last listener";
    const auto settled = total();
    std::this_thread::sleep_for(3500ms);
    const auto after = total();
    if (after != settled)
      return ::testing::AssertionFailure()
             << "handed over again once qeld had connected back: " << settled << " then " << after;
    const auto followed = log->count(kNewListenerLine);
    if (after > changes + followed)
      return ::testing::AssertionFailure() << after << " hand-overs for " << changes
                                           << " changes and " << followed
                                           << " listeners not connected back to in time";
    return ::testing::AssertionSuccess();
  }

  testing_support::TestRoot root;
  testing_support::LogCapture log;
  std::shared_ptr<platform::ScriptedConsoleUser> console =
      std::make_shared<platform::ScriptedConsoleUser>(platform::ConsoleUser{"alice", 1000, 1000});
  std::vector<std::shared_ptr<testing_support::FakeQeld>> fakes;
  std::unique_ptr<QelAuthPlugin> plugin;
};

// Whoever learns the endpoint can knock, but only the agent's own programs running as root are
// let in: an answer on this channel can allow a copy that waits for it. The peer program sends
// "approved" (256) to the mechanism waiting for a file-manager copy's answer.
TEST_F(NotifierBackChannelTest, OnlyTheAgentsProgramsRunningAsRootAreLetIn) {
  auto qeld = serveQeld();
  ASSERT_TRUE(qeld);
  createPlugin();
  ASSERT_TRUE(qeld->notifier()) << "qeld connects back first";
  const auto endpoint = qeld->pluginNotifierEndpoints().front();

  MapEngine engine;
  engine.hints = {{"authorize-right", "com.apple.desktopservices"},
                  {"prompt", "\u201CFinder\u201D wants to copy \u201CGhost.app\u201D."}};
  auto mechanism = plugin->mechanism("Evaluate", &engine);
  ASSERT_TRUE(mechanism);
  mechanism->invoke();
  ASSERT_TRUE(eventually([&] {
    const auto calls = qeld->calls();
    return std::count(calls.begin(), calls.end(), "evaluateAppCandidate: Ghost.app") == 1;
  }));

  const auto elsewhere = root / "opt/elsewhere/qel_notifier_peer";
  std::filesystem::create_directories(elsewhere.parent_path());
  std::filesystem::copy_file(ZV_NOTIFIER_PEER, elsewhere);
  struct Case {
    const char* who;
    std::vector<std::string> command;
    const char* answer;
  };
  const Case cases[] = {
      {"a program that is not the agent's, as root", {elsewhere.string(), "256"}, "refused"},
      {"the agent's program as another user",
       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ZV_NOTIFIER_PEER,
        "256"},
       "refused"},
      {"the agent's program as root", {ZV_NOTIFIER_PEER, "256"}, "validated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    EXPECT_EQ(engine.waitForResult(0ms), std::nullopt) << "nothing answered the copy yet";
    testing_support::ChildProcess peer(c.command, {}, endpoint.controlDescriptor());
    EXPECT_EQ(peer.readLine(120s), c.answer) << peer.standardError();
    peer.wait(20s);
  }
  EXPECT_EQ(engine.waitForResult(20s), kZvAuthResultAllow);
  mechanism->retire();
}

// qeld leaves a copy unanswered: once the answer wait is over the credential window asks, with
// the engine's prompt, and an administrator's name and password allow the copy.
TEST_F(NotifierBackChannelTest, NoAnswerWithinTheWaitOpensTheCredentialWindow) {
  timing("1", "0.5");
  auto qeld = serveQeld();
  ASSERT_TRUE(qeld);
  createPlugin();
  ASSERT_TRUE(qeld->notifier());
  {
    std::lock_guard lock(windowMutex);
    windowPrompts.clear();
  }
  MapEngine engine;
  const std::string prompt = "\u201CFinder\u201D wants to copy \u201CGhost.app\u201D.";
  engine.hints = {{"authorize-right", "com.apple.desktopservices"}, {"prompt", prompt}};
  auto mechanism = plugin->mechanism("EvaluateFinderCopy", &engine);
  ASSERT_TRUE(mechanism);
  mechanism->invoke();
  EXPECT_EQ(engine.waitForResult(20s), kZvAuthResultAllow);
  std::lock_guard lock(windowMutex);
  EXPECT_EQ(windowPrompts, std::vector<std::string>{prompt});
  mechanism->retire();
}

// A peer that connects but never validates holds nothing up: after the acceptance wait qeld is
// handed a new listener, and once qeld connects back to that one no further listener follows.
TEST_F(NotifierBackChannelTest, APeerThatNeverValidatesIsFollowedByANewListener) {
  timing("2");
  auto qeld = serveQeld(/*connectsBack=*/false);
  ASSERT_TRUE(qeld);
  auto creation = std::async(std::launch::async, [&] { createPlugin(); });
  ASSERT_TRUE(eventually([&] { return handOvers(*qeld) == 1; }, 20s));
  auto silent = platform::XpcConnection::toEndpoint(qeld->pluginNotifierEndpoints().at(0));
  silent->resume();

  ASSERT_TRUE(eventually([&] { return handOvers(*qeld) == 2; }, 20s));
  EXPECT_EQ(log->count(kNewListenerLine), 1u);
  auto second = qel::QELXPCConnection::initClient(qeld->pluginNotifierEndpoints().at(1));
  ASSERT_TRUE(second);
  second->setRemoteInterface(qel::QELXPCNotifierInterface::notifierInterface());
  ASSERT_TRUE(second->resume());
  creation.get();
  EXPECT_TRUE(staysAt(*qeld, 2));
  second->invalidate();
  silent->invalidate();
}

// Without the enforcement service the plug-in tries again after every wait, without end and
// without growing; once the service is there it is handed a listener and connects back.
TEST_F(NotifierBackChannelTest, WithoutQeldTheAttemptsGoOnAndLeaveNothingBehind) {
  timing("0.05");
  createPlugin();
  ASSERT_TRUE(eventually([&] { return log->count(kNewListenerLine) >= 3; }, 20s));
  const auto before = settledThreadsAndDescriptors();
  ASSERT_TRUE(eventually([&] { return log->count(kNewListenerLine) >= 43; }, 60s));
  const auto after = settledThreadsAndDescriptors();
  // One left behind by each attempt would be 40 more; an attempt under way may hold one or two.
  EXPECT_LE(after.first, before.first + 2) << "threads";
  EXPECT_LE(after.second, before.second + 2) << "descriptors";

  auto qeld = serveQeld();
  ASSERT_TRUE(qeld);
  EXPECT_TRUE(qeld->notifier(20s)) << "qeld connected back";
  // An attempt may time out while qeld still checks its caller; once one is accepted, no more.
  std::size_t handed = 0;
  EXPECT_TRUE(eventually(
      [&] {
        const auto before = handOvers(*qeld);
        std::this_thread::sleep_for(500ms);
        handed = handOvers(*qeld);
        return handed == before;
      },
      20s));
  EXPECT_GE(handed, 1u);
}

// qeld's restart and the console's changes each give exactly one hand-over of a new listener;
// nobody at the console takes the listener down without one.
TEST_F(NotifierBackChannelTest, RestartAndConsoleChangesHandOverOneListenerEach) {
  // Short enough that a listener handed over again after a wait shows within one settling.
  timing("3");
  auto first = serveQeld();
  ASSERT_TRUE(first);
  createPlugin();
  ASSERT_TRUE(first->notifier());
  EXPECT_TRUE(settlesAt(*first, 1));

  first->stop();
  auto restarted = serveQeld();
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(restarted->notifier(120s)) << "the restarted qeld was connected back to";
  EXPECT_TRUE(settlesAt(*restarted, 2));

  console->setConsoleUser({});
  EXPECT_TRUE(settlesAt(*restarted, 2)) << "nobody at the console: no listener";
  console->setConsoleUser({"alice", 1000, 1000});
  EXPECT_TRUE(settlesAt(*restarted, 3));
  console->setConsoleUser({"bob", 1001, 1001});
  EXPECT_TRUE(settlesAt(*restarted, 4));
}

}  // namespace
