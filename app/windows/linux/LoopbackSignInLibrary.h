#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/windows/SignInLibrary.h"
#include "base/server/transport/HttpSessionSettings.h"
#include "platform/log/Logger.h"

namespace trelvan {

// Signs the user in with the identity provider's OAuth 2.0 authorization code flow for a public
// client, with PKCE (S256): the authorize page "<authority>/oauth2/v2.0/authorize" opens in the
// user's browser, which the provider sends back to a listener on 127.0.0.1 at a port the system
// chose; the code is exchanged at "<authority>/oauth2/v2.0/token" over a validated HTTPS
// session. The listener takes one bounded GET at a time: a request without the sign-in's own
// `state` (another local process guessing) gets 400 and the sign-in goes on. Cancelling closes
// the listener and completes the sign-in as cancelled by the user (-50005). Account and token
// live in memory only, for the process's life. The application registration must list the
// loopback redirect ("http://127.0.0.1") in place of the platform broker's URI.
class LoopbackSignInLibrary : public SignInLibrary {
 public:
  struct Options {
    // Opens the URL in the user's browser; false when it could not.
    std::function<bool(const std::string& url)> openBrowser;
    // How long the user has to finish signing in.
    std::chrono::milliseconds signInTimeout = std::chrono::minutes(5);
    // One request on the listener, from its connection to its end.
    std::chrono::milliseconds requestTimeout = std::chrono::seconds(5);
    // The code exchange, all of it.
    std::chrono::milliseconds tokenTimeout = std::chrono::seconds(30);
    zv::HttpSessionSettings http;
    // The library's own log: each step of a sign-in, never a code, a verifier or a token;
    // none, and it says nothing.
    std::function<void(const std::string& line)> log;
  };
  static constexpr std::int64_t kSignInFailed = -50000;
  static constexpr std::size_t kMaximumRequestBytes = 8192;

  static SignInLibraryFactory factory(Options options);
  // Opens the URL with the desktop's opener ("/usr/bin/xdg-open"), detached.
  static bool openInDefaultBrowser(const std::string& url);

  LoopbackSignInLibrary(SignInApplication application, Options options);
  ~LoopbackSignInLibrary() override;

  void currentAccount(AccountCompletion completion) override;
  void acquireTokenInteractively(const InteractiveTokenParameters& parameters,
                                 TokenCompletion completion) override;
  std::optional<SignInError> removeAccount(const SignInAccount& account) override;
  bool cancelCurrentSession() override;

 private:
  void signIn(const InteractiveTokenParameters& parameters, int cancelFd,
              const TokenCompletion& completion);
  std::expected<TokenResult, SignInError> exchange(const std::string& code,
                                                   const std::string& redirectUri,
                                                   const std::string& verifier);
  void libraryLog(const std::string& line) const;

  const SignInApplication application_;
  const Options options_;
  platform::Logger log_{"com.velmora.qel", "entraauthenticator"};
  std::mutex mutex_;
  std::optional<SignInAccount> account_;
  int cancelWrite_ = -1;  // the running sign-in's cancel pipe
  std::thread worker_;
};

}  // namespace trelvan
