// The application's reactions to its window: content shown and hidden, the scene's phases.
#include <gtest/gtest.h>

#include <future>

#include "selfservice/core/state/AppState.h"
#include "selfservice/core/state/tests/MainLoop.h"
#include "testing/fakecore/FakeCoreDaemon.h"
#include "testing/support/Eventually.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

namespace wrenfield_tests {
namespace {

using namespace std::chrono_literals;

// Answers within ask() itself with fixed credentials and counts the questions, so a test can tell
// whether the authorizer asked again or used the grant it already had.
class AdministratorPrompt : public wrenfield::CredentialPrompt {
 public:
  void ask(const Request&, Answer answer) override {
    ++asked;
    answer(wrenfield::Credentials("admin", "secret"));
  }
  int asked = 0;  // on the main executor only
};

class WrenfieldAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core.start());
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    auth = wrenfield::Authorizer::create(main.executor(), prompt, {1000, "tester"});
    // Short times let an attempt end and the next one begin within the waits of these tests.
    link = wrenfield::TrelvanLink::create(main.executor(), {0.2s, 0.1s});
    info = wrenfield::AgentInfo::create(main.executor());
    app = std::make_unique<wrenfield::WrenfieldApp>(
        info, std::make_shared<wrenfield::AppState>(auth, link));
  }
  void TearDown() override {
    // Hiding the content on the main executor stops the loading and the link before the members
    // are destroyed.
    main.run([&] { app->contentHidden(); });
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  testing_support::TestRoot root;
  testing_support::TempDir runtime;
  MainLoop main;
  testing_support::FakeCoreDaemon core;
  std::shared_ptr<AdministratorPrompt> prompt = std::make_shared<AdministratorPrompt>();
  std::shared_ptr<wrenfield::Authorizer> auth;
  std::shared_ptr<wrenfield::TrelvanLink> link;
  std::shared_ptr<wrenfield::AgentInfo> info;
  std::unique_ptr<wrenfield::WrenfieldApp> app;
};

TEST_F(WrenfieldAppTest, ShownContentFollowsTheAgentAndHiddenContentStopsBoth) {
  // The checks run in the same task as contentShown(), so no other work on the main executor can
  // come between them and end the first attempt early.
  main.run([&] {
    app->contentShown();
    EXPECT_EQ(app->appState().agentInfo(), info);
    EXPECT_TRUE(info->isLoading());
    EXPECT_TRUE(link->isReconnectingToDravik());
  });
  // With no Trelvan the link keeps trying while the content is shown.
  EXPECT_TRUE(testing_support::eventually(
      [&] { return main.run([&] { return !link->isReconnectingToDravik(); }); }));
  // Seeing the flag fall first and then rise again proves a second attempt; waiting only for true
  // could be met by the first one.
  EXPECT_TRUE(testing_support::eventually(
      [&] { return main.run([&] { return link->isReconnectingToDravik(); }); }));
  main.run([&] {
    app->contentHidden();
    EXPECT_FALSE(info->isLoading());
    EXPECT_FALSE(link->isReconnectingToDravik());
  });
  // Hidden, no attempt follows.
  std::this_thread::sleep_for(600ms);
  // The pause before this is several times the link's 0.2 s and 0.1 s, long enough for a retry
  // that was still scheduled to show itself.
  EXPECT_FALSE(main.run([&] { return link->isReconnectingToDravik(); }));
  EXPECT_FALSE(main.run([&] { return link->isDravikConnected.wrappedValue(); }));
}

TEST_F(WrenfieldAppTest, TheBackgroundWipesTheGrantAndActivationMakesNothing) {
  // Starts the authorization on the main executor but waits for the outcome on the test's thread.
  // Waiting inside run() would block the loop that may have to deliver the answer. The promise
  // stays alive because the lambda does not return before the outcome is in.
  const auto press = [&] {
    std::promise<wrenfield::AuthorizationOutcome> outcome;
    main.run([&] { app->appState().authorize([&](auto result) { outcome.set_value(result); }); });
    return outcome.get_future().get();
  };
  main.run([&] { app->scenePhaseChanged(wrenfield::WrenfieldApp::ScenePhase::active); });
  // Becoming active makes no call to the daemon by itself.
  EXPECT_TRUE(core.calls().empty());
  ASSERT_EQ(press(), wrenfield::AuthorizationOutcome(true));
  ASSERT_EQ(press(), wrenfield::AuthorizationOutcome(true));
  // Two presses but one question: the second press used the grant from the first.
  EXPECT_EQ(main.run([&] { return prompt->asked; }), 1);
  main.run([&] { app->scenePhaseChanged(wrenfield::WrenfieldApp::ScenePhase::inactive); });
  // Inactive keeps the grant and only the background wipes it, so the press after the return asks
  // a second time.
  EXPECT_TRUE(main.run([&] { return auth->token().has_value(); }));
  main.run([&] { app->scenePhaseChanged(wrenfield::WrenfieldApp::ScenePhase::background); });
  EXPECT_FALSE(main.run([&] { return auth->token().has_value(); }));
  main.run([&] { app->scenePhaseChanged(wrenfield::WrenfieldApp::ScenePhase::active); });
  ASSERT_EQ(press(), wrenfield::AuthorizationOutcome(true));
  EXPECT_EQ(main.run([&] { return prompt->asked; }), 2);
}

// Ten calls at once, each on a connection of its own, all stay within the per-user bound.
TEST_F(WrenfieldAppTest, TenCallsAtOnceAreAllServed) {
  // Each reply waits until all ten are in flight, so they meet however slowly they come.
  auto script = core.script();
  script.delay = 2min;
  script.answerOnceInFlight = 10;
  core.setScript(script);
  std::vector<std::future<zv::XPCResult<std::int64_t>>> results;
  // Sized once and not changed afterwards, because each callback holds a reference to its element
  // and growing the vector would move the promises.
  std::vector<std::promise<zv::XPCResult<std::int64_t>>> promises(10);
  for (auto& promise : promises) results.push_back(promise.get_future());
  main.run([&] {
    // The client is a temporary that is gone at the end of the statement, so each call has to live
    // on without it until its reply comes.
    for (auto& promise : promises)
      wrenfield::CoreDaemonClient(main.executor())
          .call<std::int64_t>(
              std::nullopt,
              [](auto& proxy, platform::XpcReply<std::int64_t> reply) {
                proxy.call(&zv::CoreXPCProtocol::applicablePolicyCount, reply);
              },
              [&promise](zv::XPCResult<std::int64_t> count) { promise.set_value(count); });
  });
  for (auto& result : results) EXPECT_TRUE(result.get());
  EXPECT_EQ(core.maxInFlight(), 10u);
}

}  // namespace
}  // namespace wrenfield_tests
