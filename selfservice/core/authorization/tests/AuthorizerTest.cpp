// The authorization of the agent-changing actions against the stand-in core daemon, with the
// user's answers scripted.
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>
#include <set>

#include "selfservice/core/authorization/AuthButton.h"
#include "selfservice/core/authorization/Authorizer.h"
#include "selfservice/core/state/tests/MainLoop.h"
#include "testing/fakecore/FakeCoreDaemon.h"
#include "testing/support/TestRoot.h"

namespace wrenfield_tests {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeCoreDaemon;
using wrenfield::AuthorizationOutcome;
using wrenfield::Authorizer;
using wrenfield::CredentialPrompt;
using wrenfield::Credentials;

constexpr const char* kAuthorize = "authorizeRight:user:password:reply:";
constexpr const char* kPresent = "presentAuthorization:reply:";
constexpr const char* kSendEvents = "sendEventsWith:";

using Answer = std::optional<std::pair<std::string, std::string>>;

// Answers each question with the next scripted answer (nothing, or no answer left: the user
// cancels) and keeps the questions asked.
class ScriptedPrompt : public CredentialPrompt {
 public:
  // Inside this class Answer means the base's callback type, so the scripted answer is spelled
  // with its full namespace.
  void ask(const Request& request, Answer answer) override {
    ::wrenfield_tests::Answer next;
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(request);
      if (!answers_.empty()) {
        next = answers_.front();
        answers_.pop_front();
      }
    }
    // The callback runs after the lock is released: the authorizer may ask its next question from
    // inside it, and ask() would then lock the same std::mutex twice on one thread.
    if (!next) return answer(std::nullopt);
    answer(Credentials(next->first, next->second));
  }
  // Replaces whatever answers were left over, so a case cannot use up those of the one before. The
  // questions kept so far stay until forget().
  void script(const std::vector<::wrenfield_tests::Answer>& answers) {
    std::lock_guard lock(mutex_);
    answers_.assign(answers.begin(), answers.end());
  }
  // Returns a copy made under the lock, so the test thread can walk through it while ask() may run
  // on the main loop.
  std::vector<Request> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    asked_.clear();
  }

 private:
  std::mutex mutex_;
  std::deque<::wrenfield_tests::Answer> answers_;
  std::vector<Request> asked_;
};

const Answer kRight{{"admin", "secret"}};
const Answer kWrong{{"admin", "wrong"}};
const Answer kCancel{};

class AuthorizerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(core.start()); }
  void TearDown() override {
    // Dropped on the main loop, where the tests also call it, so its destruction cannot overlap
    // one of those calls. Resetting an empty pointer does nothing, so a test may have dropped it
    // already.
    main.run([&] { authorizer.reset(); });
  }

  // The default uid stands for an ordinary user, who has to be asked; make(0) takes root's path.
  // The name is expected back as the defaultUser of the first question.
  void make(uid_t uid = 1000) {
    authorizer = Authorizer::create(main.executor(), prompt, {uid, "tester"});
  }

  // Starts the request on the main loop and blocks the test thread until the callback delivers. It
  // must not be called from the main loop itself, which would then wait for its own work. The
  // promise may live on the stack because get() returns only after the callback has set it.
  AuthorizationOutcome authorize() {
    std::promise<AuthorizationOutcome> outcome;
    main.run([&] { authorizer->authorize([&](auto result) { outcome.set_value(result); }); });
    return outcome.get_future().get();
  }

  // A privileged call as the window makes it: on its own connection, with the live token.
  zv::XPCResult<bool> sendEvents() {
    // Waits as authorize() does, under the same rule about the calling thread. The token is read
    // when the call is made, so a token that was dropped or has run out is not sent, and the
    // result then carries the daemon's refusal.
    std::promise<zv::XPCResult<bool>> result;
    main.run([&] {
      wrenfield::CoreDaemonClient(main.executor())
          .call<bool>(
              authorizer->token(),
              [](auto& proxy, platform::XpcReply<bool> reply) {
                proxy.call(&zv::CoreXPCProtocol::sendEvents, reply);
              },
              [&](zv::XPCResult<bool> answer) { result.set_value(answer); });
    });
    return result.get_future().get();
  }

  // Members are destroyed in reverse order, so the test root is there before the main loop and the
  // daemon are built and goes away after them.
  testing_support::TestRoot root;
  MainLoop main;
  FakeCoreDaemon core;
  std::shared_ptr<ScriptedPrompt> prompt = std::make_shared<ScriptedPrompt>();
  std::shared_ptr<Authorizer> authorizer;
};

TEST_F(AuthorizerTest, RootIsAskedNothing) {
  make(0);
  auto script = core.script();
  script.grantRequired = false;  // the daemon serves root as it is
  // script() gave a copy; the change takes effect only once it is handed back here.
  core.setScript(script);
  EXPECT_EQ(authorize(), AuthorizationOutcome(true));
  EXPECT_TRUE(prompt->asked().empty());
  EXPECT_TRUE(core.calls(kAuthorize).empty());
  // Root was granted without a token, so the call has to succeed on a connection that presents
  // none, which the next line checks.
  EXPECT_EQ(sendEvents(), zv::XPCResult<bool>(true));
  EXPECT_TRUE(core.calls(kPresent).empty());
}

// What the user's answers lead to, and that nothing privileged is sent without a grant.
TEST_F(AuthorizerTest, ThreeTriesAtMost) {
  const struct {
    const char* name;
    std::vector<Answer> answers;
    std::optional<std::int32_t> status;  // nothing: granted
    // Counts the calls to the daemon, not the questions. A wrong answer followed by a cancel asks
    // twice but checks once, since a cancel sends nothing to the daemon.
    std::size_t checks;
  } cases[] = {
      {"the right password", {kRight}, std::nullopt, 1},
      {"a wrong one, then the right one", {kWrong, kRight}, std::nullopt, 2},
      {"three wrong ones", {kWrong, kWrong, kWrong}, wrenfield::kAuthorizationDenied, 3},
      {"cancel at once", {kCancel}, wrenfield::kAuthorizationCanceled, 0},
      {"a wrong one, then cancel", {kWrong, kCancel}, wrenfield::kAuthorizationCanceled, 1},
  };
  for (const auto& [name, answers, status, checks] : cases) {
    // Each case needs a new authorizer. The token granted in the first case would otherwise let
    // the second one pass without a question.
    make();
    // The daemon and the prompt are shared by all the cases, so their records are emptied before
    // the counts below are taken.
    core.clearCalls();
    prompt->forget();
    prompt->script(answers);
    const auto outcome = authorize();
    if (status) {
      ASSERT_FALSE(outcome) << name;
      EXPECT_EQ(outcome.error().status(), status) << name;
      EXPECT_TRUE(outcome.error().description().starts_with("Authorization failed: ")) << name;
      // A failed request must leave no token behind that a later privileged call could present.
      EXPECT_FALSE(main.run([&] { return authorizer->token(); })) << name;
    } else {
      EXPECT_EQ(outcome, AuthorizationOutcome(true)) << name;
    }
    EXPECT_EQ(core.calls(kAuthorize).size(), checks) << name;
    const auto asked = prompt->asked();
    ASSERT_FALSE(asked.empty()) << name;
    EXPECT_EQ(asked[0].defaultUser, "tester") << name;
    EXPECT_EQ(asked[0].attempts, 3) << name;
    // Starts at 1 because no refusal comes before the first question. Attempts count from 1, so
    // the question at index 1 carries attempt 2 and the one at index 2 carries attempt 3.
    for (std::size_t index = 1; index < asked.size(); ++index) {
      EXPECT_EQ(asked[index].attempt, static_cast<int>(index + 1)) << name;
      EXPECT_TRUE(asked[index].previousRefused) << name;
    }
    // The password never reaches the record of the call.
    for (const auto& call : core.calls(kAuthorize))
      EXPECT_EQ(call.arguments,
                (std::vector<std::string>{std::string(wrenfield::kAgentRight), "admin"}))
          << name;
    // Authorizing alone must not send the privileged call, not even when it is granted.
    EXPECT_TRUE(core.calls(kSendEvents).empty()) << name;
    main.run([&] { authorizer.reset(); });
  }
}

TEST_F(AuthorizerTest, OnceGrantedEveryPrivilegedConnectionPresentsTheToken) {
  make();
  prompt->script({kRight});
  ASSERT_EQ(authorize(), AuthorizationOutcome(true));
  // The one token issued here is compared below with what every later connection presents.
  const auto issued = core.issuedTokens();
  ASSERT_EQ(issued.size(), 1u);
  for (int press = 0; press < 3; ++press) {
    // Further presses are granted from the token already held. Only one answer was scripted, so
    // another question would count as a cancel and fail here.
    EXPECT_EQ(authorize(), AuthorizationOutcome(true));
    EXPECT_EQ(sendEvents(), zv::XPCResult<bool>(true));
  }
  EXPECT_EQ(prompt->asked().size(), 1u);
  const auto sent = core.calls(kSendEvents);
  ASSERT_EQ(sent.size(), 3u);
  // A set drops duplicates: three calls give three entries only if no two of them shared a
  // connection.
  std::set<std::uint64_t> connections;
  for (const auto& call : sent) {
    EXPECT_EQ(call.presentedToken, issued[0]);
    EXPECT_FALSE(call.refused);
    connections.insert(call.connection);
  }
  EXPECT_EQ(connections.size(), 3u);  // each call on a connection of its own
}

TEST_F(AuthorizerTest, AfterTheBackgroundOrTheLifetimeAPressAsksAgain) {
  make();
  // Three answers serve the first three questions of this test: the first press, the press after
  // the background, and the one after the token is dropped by hand. The fourth question gets its
  // own script further down.
  prompt->script({kRight, kRight, kRight});
  ASSERT_EQ(authorize(), AuthorizationOutcome(true));
  // Destroying drops the token, and initializing again must neither bring it back nor ask the
  // user. The count of two questions below shows that the second one came with the next press.
  main.run([&] {
    authorizer->destroyAuthorization();
    authorizer->initAuthorization();
  });
  EXPECT_FALSE(main.run([&] { return authorizer->token(); }));
  // A call made without a grant is refused before it runs.
  const auto refused = sendEvents();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, zv::CoreXPCProtocol::kAuthorizationDenied);
  ASSERT_EQ(authorize(), AuthorizationOutcome(true));
  EXPECT_EQ(prompt->asked().size(), 2u);

  auto script = core.script();
  // The lifetime applies to tokens issued from now on. The token held was issued before, so the
  // next press still passes without a question; it has to be destroyed before a short-lived one is
  // issued.
  script.tokenLifetime = 1;
  core.setScript(script);
  ASSERT_EQ(authorize(), AuthorizationOutcome(true));  // the token of before still lives
  main.run([&] { authorizer->destroyAuthorization(); });
  ASSERT_EQ(authorize(), AuthorizationOutcome(true));
  EXPECT_EQ(prompt->asked().size(), 3u);
  // Slightly longer than the lifetime of 1 set above, so the token has run out without anyone
  // destroying it.
  std::this_thread::sleep_for(1100ms);
  EXPECT_FALSE(main.run([&] { return authorizer->token(); }));
  // The three answers from the start are used up, and without a new one the prompt would cancel.
  prompt->script({kRight});
  ASSERT_EQ(authorize(), AuthorizationOutcome(true));
  EXPECT_EQ(prompt->asked().size(), 4u);
}

TEST_F(AuthorizerTest, ATokenTheDaemonRefusesFailsThatCall) {
  make();
  prompt->script({kRight});
  ASSERT_EQ(authorize(), AuthorizationOutcome(true));
  // The first daemon has to be gone before the second starts, so that the next connection reaches
  // the one that does not know the token.
  core.stop();
  FakeCoreDaemon restarted;  // a daemon that never issued the token
  ASSERT_TRUE(restarted.start());
  const auto result = sendEvents();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, zv::CoreXPCProtocol::kAuthorizationDenied);
  // The refusal comes when the token is presented, so the daemon records one presentation and no
  // privileged call.
  EXPECT_TRUE(restarted.calls(kSendEvents).empty());
  EXPECT_EQ(restarted.calls(kPresent).size(), 1u);
}

TEST_F(AuthorizerTest, WithTheDaemonDownAPressGivesTheAlert) {
  make();
  core.stop();
  // With the right answer scripted, a cancel cannot be the cause of the failure.
  prompt->script({kRight});
  const auto outcome = authorize();
  ASSERT_FALSE(outcome);
  // A refusal and a cancel carry a status. Its absence tells that the daemon could not be reached,
  // and the alert then shows the error's own description.
  EXPECT_FALSE(outcome.error().status());
  const auto reaction = wrenfield::authButtonReaction(outcome);
  EXPECT_FALSE(reaction.runAction);
  EXPECT_TRUE(reaction.beep);
  EXPECT_EQ(reaction.alertTitle, outcome.error().description());
}

TEST(AuthButtonTest, TheActionRunsOnlyOnAGrant) {
  using wrenfield::AuthButtonReaction;
  using wrenfield::AuthorizationError;
  const auto denied = AuthorizationError::failed(wrenfield::kAuthorizationDenied);
  const auto canceled = AuthorizationError::failed(wrenfield::kAuthorizationCanceled);
  const platform::XpcError unreachable{"com.velmora.xpc", 4099, "The connection is invalid."};
  // Fields left out of an expected reaction keep their defaults. The empty one for "not granted"
  // therefore means that nothing happens: no action, no beep, no alert and no log line.
  const struct {
    const char* name;
    AuthorizationOutcome outcome;
    AuthButtonReaction reaction;
  } cases[] = {
      {"granted", true, {.runAction = true}},
      {"not granted", false, {}},
      {"refused", std::unexpected(denied), {.beep = true, .alertTitle = denied.description()}},
      {"cancelled",
       std::unexpected(canceled),
       {.beep = true, .alertTitle = canceled.description()}},
      {"daemon unreachable",
       std::unexpected(AuthorizationError{unreachable}),
       {.beep = true, .alertTitle = "The connection is invalid."}},
      {"anything else",
       std::unexpected(AuthorizationError{AuthorizationError::Unexpected{"odd"}}),
       {.logLine = "Unexpected authorization error occurred on pressing the secured button: odd"}},
  };
  for (const auto& [name, outcome, reaction] : cases)
    EXPECT_EQ(wrenfield::authButtonReaction(outcome), reaction) << name;
  // The table takes its expected titles from description() itself and would accept any text, so
  // the prefix is checked here on its own.
  EXPECT_TRUE(denied.description().starts_with("Authorization failed: "));
}

}  // namespace
}  // namespace wrenfield_tests
