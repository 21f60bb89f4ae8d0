/*
 * Drives the authenticator and its table against a scripted sign-in library and a clock that the
 * tests move by hand, so no browser, network or real time is involved. A test puts a result or an
 * error in the shared `script`, starts a sign-in, and compares the statuses its callback heard,
 * "pending" first and then the outcome. Token checks then move `now` and ask again, which shows
 * whether expiry or the claims decided. The table tests use the same script to count the
 * applications created, which reveals an authenticator that was built twice or built for a refused
 * authority.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/windows/QELEntraAuthenticator.h"
#include "app/windows/tests/ScriptedSignInLibrary.h"
#include "base/config/util/Base64.h"

namespace trelvan {
namespace {

using namespace std::chrono_literals;
using Time = QELEntraAuthenticator::Time;

constexpr auto kAuthority = "https://login.example.test/tenant";

// Joins header, payload and signature parts with dots. The third part is the plain word
// "signature", so a token made here carries readable claims but no real signature.
std::string token(const nlohmann::json& claims) {
  return zv::base64URLEncode(std::string("{\"alg\":\"none\"}")) + "." +
         zv::base64URLEncode(claims.dump()) + ".signature";
}

class Authenticator : public ::testing::Test {
 protected:
  // The clock captures the fixture, so an authenticator reads the current value of `now` whenever
  // it asks for the time. It must therefore not outlive the test object.
  QELEntraAuthenticator::Options options() {
    QELEntraAuthenticator::Options o;
    o.libraries = testing::ScriptedSignInLibrary::factory(script);
    o.clock = [this] { return now; };
    return o;
  }
  std::shared_ptr<QELEntraAuthenticator> make() {
    auto made = QELEntraAuthenticator::initWithClientId("client-1", kAuthority, options());
    // An ASSERT would not compile here, because it returns without a value from a function that
    // must return one. A null result is reported and then handed on to the caller.
    EXPECT_NE(made, nullptr);
    return made;
  }
  // Signs in with the scripted answer; the statuses the callback heard.
  std::vector<QELAuthenticationStatus> signIn(QELEntraAuthenticator& authenticator) {
    // The callback writes to this local by reference, so the helper suits only scripts that answer
    // before the call returns. A held sign-in needs a vector that lives longer, as the cancelling
    // test has.
    std::vector<QELAuthenticationStatus> heard;
    authenticator.authenticateWithStatusUpdateBlock(
        [&](QELAuthenticationStatus status) { heard.push_back(status); });
    return heard;
  }

  // Shared with the libraries the factory makes, so a test can change the next answer after the
  // authenticator exists.
  std::shared_ptr<testing::SignInScript> script = std::make_shared<testing::SignInScript>();
  // Equal to `kSignedInAt` below. The claim cases count their seconds from that moment, so the two
  // numbers must change together.
  Time now = Time(1'700'000'000s);
};

TEST_F(Authenticator, MaxAgeIsTheIntervalButNeverUnderTwoMinutes) {
  // The interval is held between 120 and 2147483647 and loses its fraction: -5 gives "120", 1e12
  // gives the upper limit and 3600.9 gives "3600". No interval at all is treated like 0.
  const std::vector<std::pair<std::optional<double>, std::string>> cases = {
      {std::nullopt, "120"}, {0, "120"},  {119, "120"},         {120, "120"},
      {3600, "3600"},        {-5, "120"}, {1e12, "2147483647"}, {3600.9, "3600"}};
  for (const auto& [interval, expected] : cases)
    EXPECT_EQ(QELEntraAuthenticator::maxAgeFor(interval), expected) << interval.value_or(-1);
}

TEST_F(Authenticator, SignInAsksForTheScopeWithSelectAccountAndMaxAge) {
  auto authenticator = make();
  authenticator->setRequireNewAuthenticationInterval(3600);
  script->result = TokenResult{token({{"auth_time", 1}}), now + 1h, {"ada@example.test"}};
  EXPECT_EQ(signIn(*authenticator), (std::vector{authenticationPending, authenticationSucceeded}));
  ASSERT_EQ(script->signIns.size(), 1u);
  const auto& asked = script->signIns[0];
  EXPECT_EQ(asked.scopes, std::vector<std::string>{"api://client-1/dravik.action.auth"});
  EXPECT_EQ(asked.promptType, 0);
  EXPECT_EQ(asked.extraQueryParameters, (std::map<std::string, std::string>{{"max_age", "3600"}}));
  EXPECT_EQ(script->applications.at(0).redirectUri, QELEntraAuthenticator::kRedirectUri);
  EXPECT_EQ(authenticator->currentAccount()->username, "ada@example.test");
  EXPECT_EQ(authenticator->accessTokenAuthTimeDate(), Time(1s));
}

TEST_F(Authenticator, SignInOutcomesAndTheLastError) {
  auto authenticator = make();
  // A failure is kept as the last error; a cancel leaves it; a success clears it.
  script->error = SignInError{std::string(SignInError::kDomain), -50000, "AADSTS50076", "mfa"};
  EXPECT_EQ(signIn(*authenticator), (std::vector{authenticationPending, authenticationFailed}));
  EXPECT_EQ(authenticator->lastError()->secondaryCode, "AADSTS50076");

  script->error = SignInError{std::string(SignInError::kDomain), SignInError::kUserCancelled};
  EXPECT_EQ(signIn(*authenticator),
            (std::vector{authenticationPending, authenticationUserCancelled}));
  // The cancel just heard left no trace: the code is still that of the failure before it.
  EXPECT_EQ(authenticator->lastError()->code, -50000);

  // The cancel code of another domain is a plain failure.
  script->error = SignInError{"OtherDomain", SignInError::kUserCancelled};
  EXPECT_EQ(signIn(*authenticator), (std::vector{authenticationPending, authenticationFailed}));

  script->error.reset();
  EXPECT_EQ(signIn(*authenticator), (std::vector{authenticationPending, authenticationFailed}))
      << "no result and no error";
  // A failure without an error object also replaces the last error, so the one from "OtherDomain"
  // is gone.
  EXPECT_FALSE(authenticator->lastError());

  script->result = TokenResult{token({}), now + 1h, {"ada"}};
  EXPECT_EQ(signIn(*authenticator), (std::vector{authenticationPending, authenticationSucceeded}));
  EXPECT_FALSE(authenticator->lastError());
}

TEST_F(Authenticator, ASignedOutAccountForgetsTheToken) {
  auto authenticator = make();
  script->result = TokenResult{token({}), now + 1h, {"ada"}};
  signIn(*authenticator);
  script->result.reset();
  script->error = SignInError{std::string(SignInError::kDomain), SignInError::kUserCancelled};
  script->account.reset();
  signIn(*authenticator);  // the account query finds nobody signed in
  // The first token still has its full hour on the fixture's clock, so this failure comes from the
  // forgotten account and not from expiry.
  EXPECT_EQ(authenticator->checkForValidAccessToken(), authenticationFailed);
}

// One sign-in followed by one check. The times are offsets, so the same row works whatever the
// start of the fixture's clock, except for claims, which hold absolute seconds.
struct CheckCase {
  const char* name;
  nlohmann::json claims;
  // When unset, the sign-in result has no expiry, and the decision falls to the claims and the
  // interval.
  std::optional<std::chrono::seconds> expiresIn;  // from the sign-in
  std::optional<double> interval;
  std::chrono::seconds later;  // the check, after the sign-in
  QELAuthenticationStatus expected;
};

// Inherits the fixture for its script, clock and helpers, and the parameter interface for the rows
// of the table.
class TokenCheck : public Authenticator, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(TokenCheck, DecidesOnExpiryFirstThenOnTheLastSignIn) {
  const auto& c = GetParam();
  auto authenticator = make();
  authenticator->setRequireNewAuthenticationInterval(c.interval);
  std::optional<Time> expiresOn;
  // Worked out before `now` moves, so the expiry counts from the sign-in and not from the check.
  if (c.expiresIn) expiresOn = now + *c.expiresIn;
  script->result = TokenResult{token(c.claims), expiresOn, {"ada"}};
  signIn(*authenticator);
  now += c.later;
  EXPECT_EQ(authenticator->checkForValidAccessToken(), c.expected);
  if (c.expected == authenticationFailed) {
    EXPECT_FALSE(authenticator->currentAccount());
    EXPECT_EQ(script->removedAccounts, std::vector<std::string>{"ada"});
    // Failed once, it stays failed until a new sign-in.
    now -= c.later;
    // At this restored time the "expired" token would have 3600 s left again. It still fails,
    // because the first failure dropped the account instead of merely reporting the expiry.
    EXPECT_EQ(authenticator->checkForValidAccessToken(), authenticationFailed);
  }
}

const auto kSignedInAt = 1'700'000'000;
// The pairs sit one second to either side of a limit. With an expiry of 3600 s, 3599 passes and
// 3601 fails. Without one, "auth_time" plus the interval of 600 s decides, so 599 passes and 601
// fails. With "iat" the limit is 300 + 600 = 900 s, so 899 passes and 901 fails. The empty claims
// of the first two rows become a JSON null payload, which does not matter while an expiry decides.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenCheck,
    ::testing::Values(
        CheckCase{"fresh", {}, 3600s, std::nullopt, 3599s, authenticationSucceeded},
        CheckCase{"expired", {}, 3600s, std::nullopt, 3601s, authenticationFailed},
        // The interval does not shorten a token with an expiry: the provider applied max_age.
        CheckCase{
            "expiryWins", {{"auth_time", kSignedInAt}}, 3600s, 60, 600s, authenticationSucceeded},
        CheckCase{"authTimeRecent",
                  {{"auth_time", kSignedInAt}},
                  std::nullopt,
                  600,
                  599s,
                  authenticationSucceeded},
        CheckCase{"authTimeOld",
                  {{"auth_time", kSignedInAt}},
                  std::nullopt,
                  600,
                  601s,
                  authenticationFailed},
        // "auth_time" 0: "iat" plus 300 s counts as the sign-in.
        CheckCase{"issuedAt",
                  {{"auth_time", 0}, {"iat", kSignedInAt}},
                  std::nullopt,
                  600,
                  899s,
                  authenticationSucceeded},
        CheckCase{"issuedAtOld",
                  {{"auth_time", 0}, {"iat", kSignedInAt}},
                  std::nullopt,
                  600,
                  901s,
                  authenticationFailed},
        CheckCase{"noDates", {{"sub", "x"}}, std::nullopt, 600, 0s, authenticationFailed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Authenticator, NoAccountFailsWithoutTouchingTheLibrary) {
  auto authenticator = make();
  EXPECT_EQ(authenticator->checkForValidAccessToken(), authenticationFailed);
  EXPECT_TRUE(script->removedAccounts.empty());
}

TEST(AccessTokenClaims, AreReadFromThePayloadOnly) {
  const auto auth = [](std::string_view t) {
    return QELEntraAuthenticator::authTimeForAccessToken(t);
  };
  EXPECT_EQ(auth(token({{"auth_time", 10}, {"iat", 99}})), QELEntraAuthenticator::Time(10s));
  // Without "auth_time" the issue time plus 300 s is used: 99 + 300 = 399.
  EXPECT_EQ(auth(token({{"iat", 99}})), QELEntraAuthenticator::Time(399s));
  // A number written as a string is not converted, and there is no "iat" to fall back on.
  EXPECT_EQ(auth(token({{"auth_time", "10"}})), std::nullopt);
  // Payloads whose base64url length needs two "=" and none.
  EXPECT_EQ(zv::base64URLEncode(std::string("{}}}")).size() % 4, 2u);
  // Two parts are enough here: neither of these tokens has a second dot or a signature.
  EXPECT_TRUE(QELEntraAuthenticator::decodeAccessToken(
      "h." + zv::base64URLEncode(std::string("{\"a\":1}"))));
  // This payload has 8 bytes and so 11 base64url characters, one short of a multiple of four. The
  // one above has 7 bytes and 10 characters, two short. The decoder has to cope with both lengths.
  EXPECT_TRUE(QELEntraAuthenticator::decodeAccessToken(
      "h." + zv::base64URLEncode(std::string("{\"ab\":1}"))));
  // In turn: nothing, no dot, characters outside the alphabet, valid JSON that is not an object,
  // and JSON that breaks off.
  for (auto bad : {"", "nodot", "h.!!!.s", "h.W10.s" /* [] */, "h.eyJh.s" /* {"a */})
    EXPECT_EQ(QELEntraAuthenticator::decodeAccessToken(bad), std::nullopt) << bad;
}

// Gives the table tests a suite name of their own while keeping the fixture.
class Table : public Authenticator {};

TEST_F(Table, OneAuthenticatorPerClientAndAuthorityAndTheLatestIntervalWins) {
  QELAuthenticatorTable table(options());
  qel::QELAuthenticatorConfiguration first;
  first.clientId = "client-1";
  first.authorityURL = kAuthority;
  first.extendedProperties = {{"ForceReauthenticationAfter", std::int64_t{600}}};
  auto second = first;
  // The interval may arrive as an integer or as a string of digits; both forms must be read.
  second.extendedProperties = {{"ForceReauthenticationAfter", std::string("1800")}};
  const auto a = table.authenticatorWithConfiguration(first);
  const auto b = table.authenticatorWithConfiguration(second);
  EXPECT_EQ(a, b);
  // The properties are not part of the key, so the second call finds the first authenticator and
  // changes its interval. Holders of the earlier pointer see 1800 as well.
  EXPECT_EQ(a->requireNewAuthenticationInterval(), 1800);
  EXPECT_NE(table.authenticatorWithClientId("client-2", kAuthority), a);
  EXPECT_EQ(QELAuthenticatorTable::keyForConfiguration(first),
            std::string("client-1;") + kAuthority);
}

TEST_F(Table, AnAuthorityThatIsNoHttpsUrlGivesNothingAndStoresNothing) {
  QELAuthenticatorTable table(options());
  // Covers an empty text, a missing scheme, plain http, an absent host with and without a path,
  // and user information in front of the host.
  for (auto bad : {"", "login.example.test", "http://login.example.test", "https://",
                   "https:///path", "https://user@evil.test"})
    EXPECT_EQ(table.authenticatorWithClientId("client-1", bad), nullptr) << bad;
  EXPECT_TRUE(script->applications.empty());
}

TEST_F(Table, ThreadsAskingAtOnceShareOneAuthenticatorPerKey) {
  QELAuthenticatorTable table(options());
  constexpr int kThreads = 16;
  std::vector<std::shared_ptr<QELEntraAuthenticator>> got(kThreads);
  std::atomic<int> ready = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // Each thread counts itself in and yields until all 16 have arrived, so that the table calls
      // overlap as much as possible.
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      // The vector has its full size before the threads start and each thread writes its own slot,
      // so no lock is needed. The slots are read after the joins.
      got[i] = table.authenticatorWithClientId("client-" + std::to_string(i % 2), kAuthority);
    });
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(got[i], got[i % 2]);
  EXPECT_NE(got[0], got[1]);
  // Sixteen requests for two keys made two applications, so no thread built a spare one that was
  // then thrown away.
  EXPECT_EQ(script->applications.size(), 2u);
}

TEST_F(Table, CancellingEndsTheSignInTheUserSeesAsCancelled) {
  QELAuthenticatorTable table(options());
  auto authenticator = table.authenticatorWithClientId("client-1", kAuthority);
  script->holdSignIn = true;
  std::vector<QELAuthenticationStatus> heard;
  // Captures `heard` by reference. The vector has to live until the cancel below delivers the
  // final status.
  authenticator->authenticateWithStatusUpdateBlock([&](auto status) { heard.push_back(status); });
  EXPECT_EQ(heard, std::vector{authenticationPending});
  EXPECT_TRUE(table.cancelCurrentSession());
  EXPECT_EQ(heard, (std::vector{authenticationPending, authenticationUserCancelled}));
  // The first cancel ended the session, so there is nothing left to cancel and the answer is
  // false.
  EXPECT_FALSE(table.cancelCurrentSession());
}

}  // namespace
}  // namespace trelvan
