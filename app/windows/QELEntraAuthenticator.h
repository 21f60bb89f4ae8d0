#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/windows/SignInLibrary.h"
#include "enforcement/policy/records/QELAuthenticatorConfiguration.h"
#include "platform/log/Logger.h"

namespace trelvan {

// The result of a sign-in or of a token check.
enum QELAuthenticationStatus : std::int64_t {
  authenticationPending = 0,
  authenticationSucceeded = 1,
  authenticationFailed = 2,
  authenticationUserCancelled = 3,
};

// Signs the user in with the identity provider for one application (client id and authority)
// and remembers the access token, so that a later event of the same configuration passes
// without a new sign-in while the token is fresh. The identity provider enforces the
// re-authentication interval at sign-in ("max_age", never under 120 s); the check below uses it
// only for a token without an expiry. Token state is kept in memory for the process's life and
// guarded by one mutex, since the main thread, the notifier's calls and the library's
// completions all reach it. The token's signature plays no part here: the token is proof for
// this application only, and the enforcement service takes no decision on it.
class QELEntraAuthenticator : public std::enable_shared_from_this<QELEntraAuthenticator> {
 public:
  using Time = std::chrono::system_clock::time_point;
  using Clock = std::function<Time()>;
  using StatusCallback = std::function<void(QELAuthenticationStatus)>;

  static constexpr std::string_view kScopeName = "dravik.action.auth";
  static constexpr std::string_view kRedirectUri = "msauth.com.quarvent.trelvangui://auth";
  static constexpr std::int32_t kMinimumMaxAge = 120;

  struct Options {
    SignInLibraryFactory libraries;
    Clock clock = [] { return std::chrono::system_clock::now(); };
    bool prefersEphemeralSession = true;
  };

  // Nothing when the authority is no https URL with a host or the library cannot be made (its
  // error logged).
  static std::shared_ptr<QELEntraAuthenticator> initWithClientId(const std::string& clientId,
                                                                 const std::string& authority,
                                                                 const Options& options);

  // Refreshes the current account, then signs in interactively: the callback hears pending
  // first, then exactly one of succeeded, failed or cancelled by the user.
  void authenticateWithStatusUpdateBlock(StatusCallback callback);
  void loadCurrentAccount(std::function<void()> completion);
  void acquireTokenInteractivelyWithCallback(StatusCallback callback);
  // Succeeded or failed only; a failed check forgets the account.
  QELAuthenticationStatus checkForValidAccessToken();
  void clearCurrentAccount();
  // Ends the sign-in the user sees; false when none runs.
  bool cancelCurrentSession();

  void setRequireNewAuthenticationInterval(std::optional<double> seconds);
  std::optional<double> requireNewAuthenticationInterval() const;
  std::optional<SignInError> lastError() const;
  std::optional<Time> accessTokenExpiresOnDate() const;
  std::optional<Time> accessTokenAuthTimeDate() const;
  std::optional<SignInAccount> currentAccount() const;
  // What an interactive sign-in asks of the library.
  InteractiveTokenParameters tokenParameters() const;

  // "max_age": the larger of 120 and the interval as a 32-bit whole number (none counts as 0).
  static std::string maxAgeFor(std::optional<double> interval);
  // The claims of a JSON Web Token's payload; nothing when it cannot be read.
  static std::optional<nlohmann::json> decodeAccessToken(std::string_view token);
  // When the user last signed in: a non-zero "auth_time", else a non-zero "iat" plus 300 s.
  static std::optional<Time> authTimeForAccessToken(std::string_view token);

  struct Private {};
  QELEntraAuthenticator(Private, std::string clientId, std::unique_ptr<SignInLibrary> library,
                        Options options);

 private:
  void clearTokenLocked();

  const std::string clientId_;
  const std::unique_ptr<SignInLibrary> library_;
  const Options options_;
  const std::vector<std::string> scopes_;
  platform::Logger log_{"com.velmora.qel", "entraauthenticator"};
  mutable std::mutex mutex_;
  std::optional<std::string> accessToken_;
  std::optional<Time> expiresOn_;
  std::optional<Time> authTime_;
  std::optional<SignInError> lastError_;
  std::optional<double> requireNewAuthenticationInterval_;
  std::optional<SignInAccount> currentAccount_;
};

// The process's authenticators, one per client id and authority, made on first use and kept
// for the process's life. Lookup and creation are one step under the table's lock, so threads
// asking at once for the same key share one authenticator.
class QELAuthenticatorTable {
 public:
  explicit QELAuthenticatorTable(QELEntraAuthenticator::Options options);

  // The application's table; its library factory is set once at start-up.
  static QELAuthenticatorTable& shared();
  static void configureShared(QELEntraAuthenticator::Options options);

  // "<client id>;<authority>".
  static std::string keyForClientId(std::string_view clientId, std::string_view authority);
  static std::string keyForConfiguration(const qel::QELAuthenticatorConfiguration& configuration);
  // The configuration's "ForceReauthenticationAfter", in seconds.
  static std::optional<double> requireNewAuthenticationInterval(
      const qel::QELAuthenticatorConfiguration& configuration);

  // Nothing when none can be made; nothing is stored then.
  std::shared_ptr<QELEntraAuthenticator> authenticatorWithClientId(const std::string& clientId,
                                                                   const std::string& authority);
  // Also sets the authenticator's interval from the configuration, so the latest one wins.
  std::shared_ptr<QELEntraAuthenticator> authenticatorWithConfiguration(
      const qel::QELAuthenticatorConfiguration& configuration);
  // Cancels the sign-in the user sees, whichever authenticator runs it.
  bool cancelCurrentSession();

 private:
  QELEntraAuthenticator::Options options_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<QELEntraAuthenticator>> authenticators_;
};

}  // namespace trelvan
