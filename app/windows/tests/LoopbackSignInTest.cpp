// Sign-in through the loopback backend against the development identity provider, with curl as
// the user's browser.
#include <gtest/gtest.h>

#include <condition_variable>

#include "app/windows/QELEntraAuthenticator.h"
#include "app/windows/linux/LoopbackSignInLibrary.h"
#include "base/server/transport/tests/ServerTestFixture.h"
#include "testing/devserver/DevIdentityProvider.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/Eventually.h"

namespace trelvan {
namespace {

using namespace std::chrono_literals;

// Joins the provider on the fixture's test server, the loopback library and a curl process into
// one real sign-in. Statuses and the browser address may arrive on other threads, so `heard`,
// `authorizeUrl` and `browsers` are written under `mutex`.
class LoopbackSignIn : public transport_tests::ServerTestFixture {
 protected:
  void SetUp() override {
    ServerTestFixture::SetUp();
    // A skip or fatal failure in the base set-up does not end this function by itself, and
    // `*server` is used next.
    if (IsSkipped() || HasFatalFailure()) return;
    provider = std::make_unique<devserver::DevIdentityProvider>(*server, "client-1");
    LoopbackSignInLibrary::Options library;
    // Keeps the address for tests that act as the browser themselves. When `browse` is set, curl
    // follows the redirects (-L) back to the loopback listener and accepts the test server's
    // certificate (-k).
    library.openBrowser = [this](const std::string& url) {
      std::lock_guard lock(mutex);
      authorizeUrl = url;
      if (browse)
        browsers.push_back(std::make_unique<testing_support::ChildProcess>(
            std::vector<std::string>{"/usr/bin/curl", "-sk", "-L", "-o", "/dev/null", url},
            std::vector<std::string>{}));
      return true;
    };
    // Bounds the wait for the token endpoint; the stall test depends on this being short.
    library.tokenTimeout = 1500ms;
    QELEntraAuthenticator::Options options;
    options.libraries = LoopbackSignInLibrary::factory(library);
    table = std::make_unique<QELAuthenticatorTable>(options);
    authenticator = table->authenticatorWithClientId("client-1", provider->authority());
    ASSERT_NE(authenticator, nullptr);
    authenticator->setRequireNewAuthenticationInterval(3600);
  }
  void TearDown() override {
    // The status callback uses this fixture, so a sign-in still waiting is ended before anything
    // it touches goes away. The table is null when the set-up stopped early.
    if (table) table->cancelCurrentSession();
    authenticator.reset();
    table.reset();
    browsers.clear();
    ServerTestFixture::TearDown();
  }
  // Starts a sign-in; the statuses heard arrive in `heard`.
  void start() {
    authenticator->authenticateWithStatusUpdateBlock([this](QELAuthenticationStatus status) {
      {
        std::lock_guard lock(mutex);
        heard.push_back(status);
      }
      // Notifies after the lock is released, so a woken waiter does not run straight into a held
      // mutex.
      changed.notify_all();
    });
  }
  // Waits for two statuses, "pending" and the outcome. On a timeout it returns what has arrived,
  // so a hanging sign-in shows up as a failed comparison.
  std::vector<QELAuthenticationStatus> finished(std::chrono::seconds within = 20s) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, within, [&] { return heard.size() >= 2; });
    return heard;
  }

  std::unique_ptr<devserver::DevIdentityProvider> provider;
  std::unique_ptr<QELAuthenticatorTable> table;
  std::shared_ptr<QELEntraAuthenticator> authenticator;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<QELAuthenticationStatus> heard;
  std::string authorizeUrl;
  bool browse = true;
  std::vector<std::unique_ptr<testing_support::ChildProcess>> browsers;
};

TEST_F(LoopbackSignIn, TheBrowsersAnswerIsExchangedForAToken) {
  // The two times differ by 100 s, so the date checked below shows that the sign-in time was taken
  // and not the issue time.
  provider->setClaims({.authTime = 1'700'000'000, .issuedAt = 1'700'000'100});
  start();
  EXPECT_EQ(finished(), (std::vector{authenticationPending, authenticationSucceeded}));
  EXPECT_EQ(provider->maxAges(), std::vector<std::string>{"3600"});
  EXPECT_EQ(authenticator->currentAccount()->username, "ada@example.test");
  EXPECT_EQ(authenticator->accessTokenAuthTimeDate(),
            std::chrono::system_clock::time_point(1'700'000'000s));
  EXPECT_EQ(authenticator->checkForValidAccessToken(), authenticationSucceeded);
  EXPECT_NE(authorizeUrl.find("code_challenge_method=S256"), std::string::npos);
}

TEST_F(LoopbackSignIn, ARefusalFailsWithTheProvidersCode) {
  provider->setDenying(true);
  start();
  EXPECT_EQ(finished(), (std::vector{authenticationPending, authenticationFailed}));
  EXPECT_EQ(authenticator->lastError()->secondaryCode, "access_denied");
  EXPECT_EQ(provider->tokensIssued(), 0);
}

TEST_F(LoopbackSignIn, CancellingWhileTheUserWaitsEndsAsCancelled) {
  // No curl is started, so nobody answers and the sign-in stays open until it is cancelled.
  browse = false;
  start();
  EXPECT_TRUE(testing_support::eventually([&] {
    std::lock_guard lock(mutex);
    return !authorizeUrl.empty();
  }));
  EXPECT_TRUE(table->cancelCurrentSession());
  EXPECT_EQ(finished(), (std::vector{authenticationPending, authenticationUserCancelled}));
}

TEST_F(LoopbackSignIn, AnotherProcessWithoutTheStateIsRefusedAndTheSignInGoesOn) {
  browse = false;
  start();
  // Must stop the test on failure: cutting the redirect address out of an empty text would throw.
  ASSERT_TRUE(testing_support::eventually([&] {
    std::lock_guard lock(mutex);
    return !authorizeUrl.empty();
  }));
  // Cuts out the value of "redirect_uri", whose name and equals sign take 13 characters, up to the
  // next "&". It is percent-encoded inside the authorize address and has to be decoded before curl
  // can call it.
  const auto redirect = zv::percentDecode(
      authorizeUrl.substr(authorizeUrl.find("redirect_uri=") + 13,
                          authorizeUrl.find('&', authorizeUrl.find("redirect_uri=")) -
                              authorizeUrl.find("redirect_uri=") - 13));
  testing_support::ChildProcess intruder({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w",
                                          "%{http_code}\n", redirect + "?code=stolen&state=guess"},
                                         {});
  // curl prints just the HTTP status, because the body goes to /dev/null and -w writes the code
  // with a line end for `readLine`.
  EXPECT_EQ(intruder.readLine(), "400");
  // Uses the address from the same sign-in, so success proves that the refused request neither
  // ended the session nor closed its listener.
  testing_support::ChildProcess browser(
      {"/usr/bin/curl", "-sk", "-L", "-o", "/dev/null", authorizeUrl}, {});
  EXPECT_EQ(finished(), (std::vector{authenticationPending, authenticationSucceeded}));
}

TEST_F(LoopbackSignIn, AStalledTokenEndpointFailsInTime) {
  devserver::Fault stall;
  stall.kind = devserver::Fault::Kind::Stall;
  server->injectFault("/idp/oauth2/v2.0/token", stall);
  const auto started = std::chrono::steady_clock::now();
  start();
  EXPECT_EQ(finished(), (std::vector{authenticationPending, authenticationFailed}));
  // The limit leaves ample room above the 1.5 s token timeout for a loaded machine, yet lies below
  // the 20 s that `finished` would wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

}  // namespace
}  // namespace trelvan
