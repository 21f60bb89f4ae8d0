/*
 * Signs a user in interactively, keeps the access token in memory, and later judges whether it is
 * still fresh enough to skip another sign-in. A sign-in first refreshes the known account, then
 * asks the library for a token and stores its expiry and sign-in time for the later check. One
 * mutex guards this state and is released before callbacks, completions and account removal run,
 * because they may need the same lock. A table shares one authenticator per client id and
 * authority.
 */
#include "app/windows/QELEntraAuthenticator.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/config/util/Base64.h"

namespace trelvan {
namespace {

using Time = QELEntraAuthenticator::Time;

std::string describe(const std::optional<Time>& time) {
  if (!time) return "<nil>";
  return fmt::format("{:%FT%T}Z", std::chrono::floor<std::chrono::milliseconds>(*time));
}

// An authority is an https URL with a host; anything else would send the user's browser and the
// code exchange somewhere no identity provider is.
bool isAuthorityUrl(std::string_view authority) {
  static constexpr std::string_view kScheme = "https://";
  if (!authority.starts_with(kScheme)) return false;
  const auto host = authority.substr(kScheme.size());
  // The host ends at the first slash, question mark or hash, or at the end of the text when there
  // is none. A port stays part of the name: "host:8443/tenant" gives "host:8443", while "/tenant"
  // gives an empty name and is refused.
  const auto end = host.find_first_of("/?#");
  const auto name = host.substr(0, end);
  // An at sign would put user information in front of the real host, and browsers read a backslash
  // as a slash, so either could make the host that is contacted differ from the one that seems to
  // be named.
  return !name.empty() && name.find_first_of(" @\\") == std::string_view::npos;
}

// Reads a numeric claim as whole seconds, dropping a fraction. Zero counts as absent, which lets
// authTimeForAccessToken move on to its next claim.
std::optional<std::int64_t> wholeClaim(const nlohmann::json& claims, const char* name) {
  const auto found = claims.find(name);
  if (found == claims.end() || !found->is_number()) return std::nullopt;
  const auto value = found->get<double>();
  // The bound keeps the cast below defined, since a double outside the 64-bit range has no valid
  // integer result.
  if (!std::isfinite(value) || value == 0 || std::abs(value) > 1e15) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace

// The authority is checked before the factory is called, so a refused URL never reaches the
// sign-in library. The result must live in a shared_ptr, because the asynchronous calls below use
// shared_from_this to stay alive until they complete.
std::shared_ptr<QELEntraAuthenticator> QELEntraAuthenticator::initWithClientId(
    const std::string& clientId, const std::string& authority, const Options& options) {
  const platform::Logger log("com.velmora.qel", "entraauthenticator");
  if (!isAuthorityUrl(authority)) {
    log.error("Invalid authority URL {}", authority);
    return nullptr;
  }
  if (!options.libraries) {
    log.error("MSAL error creating public client application: no sign-in library");
    return nullptr;
  }
  auto library =
      options.libraries(SignInApplication{clientId, authority, std::string(kRedirectUri)});
  if (!library) {
    log.error("MSAL error creating public client application: {}", library.error().description);
    return nullptr;
  }
  return std::make_shared<QELEntraAuthenticator>(Private{}, clientId, std::move(*library), options);
}

QELEntraAuthenticator::QELEntraAuthenticator(Private, std::string clientId,
                                             std::unique_ptr<SignInLibrary> library,
                                             Options options)
    : clientId_(std::move(clientId)),
      library_(std::move(library)),
      options_(std::move(options)),
      scopes_{fmt::format("api://{}/{}", clientId_, kScopeName)} {}

// The sign-in starts whatever the account query reports; an error there is recorded but does not
// stop the flow. The callback is moved out of the lambda, so the completion may run only once.
void QELEntraAuthenticator::authenticateWithStatusUpdateBlock(StatusCallback callback) {
  loadCurrentAccount([self = shared_from_this(), callback = std::move(callback)]() mutable {
    self->acquireTokenInteractivelyWithCallback(std::move(callback));
  });
}

// An error keeps the account and token known so far, a found account replaces the current one
// without touching the token, and no account at all forgets both.
void QELEntraAuthenticator::loadCurrentAccount(std::function<void()> completion) {
  library_->currentAccount(
      [self = shared_from_this(), completion = std::move(completion)](
          std::optional<SignInAccount> account, std::optional<SignInError> error) {
        {
          std::lock_guard lock(self->mutex_);
          if (error) {
            self->log_.error("Couldn't query current account; MSAL error: {}", error->description);
            self->lastError_ = error;
          } else if (account) {
            self->log_.info("Found a signed-in account \"{}\"; updating data for that account...",
                            account->username);
            self->currentAccount_ = account;
          } else {
            self->log_.info("Account signed out.");
            self->clearTokenLocked();
          }
        }
        // Runs after the block above has released the mutex: the sign-in started from here reads
        // the interval through its locking accessor, and one thread cannot lock a std::mutex
        // twice.
        if (completion) completion();
      });
}

// Non-finite values count as 0, and clamping comes before the cast because converting a double
// outside the 32-bit range is undefined. An interval of 90.5 gives "120", 3600.9 gives "3600" and
// 1e12 gives "2147483647".
std::string QELEntraAuthenticator::maxAgeFor(std::optional<double> interval) {
  const double seconds = interval.value_or(0);
  std::int32_t whole = 0;
  if (std::isfinite(seconds))
    whole = static_cast<std::int32_t>(std::clamp(seconds,
                                                 double(std::numeric_limits<std::int32_t>::min()),
                                                 double(std::numeric_limits<std::int32_t>::max())));
  return std::to_string(std::max(kMinimumMaxAge, whole));
}

InteractiveTokenParameters QELEntraAuthenticator::tokenParameters() const {
  InteractiveTokenParameters parameters;
  parameters.scopes = scopes_;
  parameters.promptType = 0;
  parameters.extraQueryParameters["max_age"] = maxAgeFor(requireNewAuthenticationInterval());
  parameters.prefersEphemeralSession = options_.prefersEphemeralSession;
  return parameters;
}

void QELEntraAuthenticator::acquireTokenInteractivelyWithCallback(StatusCallback callback) {
  const auto parameters = tokenParameters();
  callback(authenticationPending);
  library_->acquireTokenInteractively(
      parameters, [self = shared_from_this(), callback](std::optional<TokenResult> result,
                                                        std::optional<SignInError> error) {
        // Starting from failed covers the error and no-result branches, which set no status
        // themselves. Both leave an earlier token in place.
        QELAuthenticationStatus status = authenticationFailed;
        {
          std::lock_guard lock(self->mutex_);
          // A cancel arrives as an error too, so it is tested first; it is not recorded in
          // lastError_.
          if (error && error->isUserCancel()) {
            self->log_.info("Did not acquire token because the user canceled (MSAL error: {})",
                            error->code);
            status = authenticationUserCancelled;
          } else if (error) {
            self->log_.error("Could not acquire token; MSAL error: {}", error->description);
            self->lastError_ = error;
          } else if (result) {
            // Replaced together under the lock, so that checkForValidAccessToken cannot pair a new
            // token with an old expiry.
            self->accessToken_ = result->accessToken;
            self->expiresOn_ = result->expiresOn;
            self->authTime_ = authTimeForAccessToken(result->accessToken);
            self->currentAccount_ = result->account;
            self->lastError_.reset();
            self->log_.info("Acquired access token for account {}", result->account.username);
            self->log_.debug("Access token auth_time = {}, expires on {}",
                             describe(self->authTime_), describe(self->expiresOn_));
            status = authenticationSucceeded;
          } else {
            self->log_.error("Could not acquire token; MSAL returned no result.");
            // There is no error to report here, so an older one is removed lest lastError()
            // explain this failure with it.
            self->lastError_.reset();
          }
        }
        callback(status);
      });
}

// A known expiry decides alone; the sign-in time plus the interval serves tokens without one. Both
// limits are inclusive, since only a later time fails.
QELAuthenticationStatus QELEntraAuthenticator::checkForValidAccessToken() {
  std::unique_lock lock(mutex_);
  const auto now = options_.clock();
  // The lock is dropped first because clearCurrentAccount takes the same mutex. A formatted
  // message passed in is a temporary that lives until this call returns, so the view stays valid.
  const auto fail = [&](std::string_view why) {
    log_.info("{}", why);
    lock.unlock();
    clearCurrentAccount();
    return authenticationFailed;
  };
  if (!currentAccount_) {
    log_.info("No current account for this action; new interaction required");
    return authenticationFailed;
  }
  if (!accessToken_)
    return fail("No cached access token for this action; new interaction required");
  if (expiresOn_) {
    if (now > *expiresOn_)
      return fail(
          fmt::format("Access token's expiresOn time ({}) has passed; new interaction required",
                      describe(expiresOn_)));
    log_.debug("Access token's expiresOn time ({}) has not passed; no interaction is required",
               describe(expiresOn_));
    return authenticationSucceeded;
  }
  // The interval member is read directly, as its accessor would lock again. A sign-in at 10:00:00
  // with an interval of 600 s passes up to 10:10:00; without an interval the limit is the stored
  // sign-in time itself.
  if (authTime_) {
    const auto interval = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(requireNewAuthenticationInterval_.value_or(0)));
    const auto until = *authTime_ + interval;
    if (now > until)
      return fail(
          fmt::format("Access token's expiration date ({}) has passed; new interaction required",
                      describe(until)));
    log_.debug("Access token's expiration date ({}) has not passed; no interaction is required",
               describe(until));
    return authenticationSucceeded;
  }
  // Reached when the token has no expiry and no usable auth_time or iat claim, so its age cannot
  // be judged.
  log_.error("No cached access token dates for this action; new interaction required");
  lock.unlock();
  clearCurrentAccount();
  return authenticationFailed;
}

// The account is copied and the local state cleared in one locked step, then the library is called
// without the lock. A failed removal is logged but does not bring the local state back.
void QELEntraAuthenticator::clearCurrentAccount() {
  std::optional<SignInAccount> account;
  {
    std::lock_guard lock(mutex_);
    account = currentAccount_;
    clearTokenLocked();
  }
  if (!account) return;
  if (const auto error = library_->removeAccount(*account))
    log_.info("MSAL could not remove current account; error: {}", error->description);
}

// The caller must hold mutex_. The last error and the interval stay as they are.
void QELEntraAuthenticator::clearTokenLocked() {
  currentAccount_.reset();
  accessToken_.reset();
  authTime_.reset();
  expiresOn_.reset();
}

bool QELEntraAuthenticator::cancelCurrentSession() { return library_->cancelCurrentSession(); }

void QELEntraAuthenticator::setRequireNewAuthenticationInterval(std::optional<double> seconds) {
  std::lock_guard lock(mutex_);
  requireNewAuthenticationInterval_ = seconds;
}
std::optional<double> QELEntraAuthenticator::requireNewAuthenticationInterval() const {
  std::lock_guard lock(mutex_);
  return requireNewAuthenticationInterval_;
}
std::optional<SignInError> QELEntraAuthenticator::lastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}
std::optional<Time> QELEntraAuthenticator::accessTokenExpiresOnDate() const {
  std::lock_guard lock(mutex_);
  return expiresOn_;
}
std::optional<Time> QELEntraAuthenticator::accessTokenAuthTimeDate() const {
  std::lock_guard lock(mutex_);
  return authTime_;
}
std::optional<SignInAccount> QELEntraAuthenticator::currentAccount() const {
  std::lock_guard lock(mutex_);
  return currentAccount_;
}

// The payload lies between the first and second dot, or runs to the end when there is no second:
// "aa.bb.cc" and "aa.bb" both give "bb".
std::optional<nlohmann::json> QELEntraAuthenticator::decodeAccessToken(std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto payload = token.substr(dot + 1);
  payload = payload.substr(0, payload.find('.'));
  const auto bytes = zv::base64URLDecode(payload);
  if (!bytes) return std::nullopt;
  // The false argument turns parse exceptions off, so malformed JSON comes back as a discarded
  // value instead of throwing.
  auto claims = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return std::nullopt;
  return claims;
}

std::optional<Time> QELEntraAuthenticator::authTimeForAccessToken(std::string_view token) {
  const auto claims = decodeAccessToken(token);
  if (!claims) return std::nullopt;
  if (const auto authTime = wholeClaim(*claims, "auth_time"))
    return Time(std::chrono::seconds(*authTime));
  // Stands in when auth_time is absent, zero or not a number: an iat of 1700000000 gives
  // 1700000300.
  if (const auto issuedAt = wholeClaim(*claims, "iat"))
    return Time(std::chrono::seconds(*issuedAt + 300));
  return std::nullopt;
}

QELAuthenticatorTable::QELAuthenticatorTable(QELEntraAuthenticator::Options options)
    : options_(std::move(options)) {}

namespace {
std::mutex sharedMutex;
std::unique_ptr<QELAuthenticatorTable> sharedTable;
}  // namespace

QELAuthenticatorTable& QELAuthenticatorTable::shared() {
  std::lock_guard lock(sharedMutex);
  if (!sharedTable)
    sharedTable = std::make_unique<QELAuthenticatorTable>(QELEntraAuthenticator::Options{});
  return *sharedTable;
}

// Destroys a table that is already shared, so it has to run before anyone keeps a reference from
// shared().
void QELAuthenticatorTable::configureShared(QELEntraAuthenticator::Options options) {
  std::lock_guard lock(sharedMutex);
  sharedTable = std::make_unique<QELAuthenticatorTable>(std::move(options));
}

std::string QELAuthenticatorTable::keyForClientId(std::string_view clientId,
                                                  std::string_view authority) {
  return fmt::format("{};{}", clientId, authority);
}

std::string QELAuthenticatorTable::keyForConfiguration(
    const qel::QELAuthenticatorConfiguration& configuration) {
  return keyForClientId(configuration.clientId.value_or(""),
                        configuration.authorityURL.value_or(""));
}

std::optional<double> QELAuthenticatorTable::requireNewAuthenticationInterval(
    const qel::QELAuthenticatorConfiguration& configuration) {
  if (!configuration.extendedProperties) return std::nullopt;
  const auto found = configuration.extendedProperties->find("ForceReauthenticationAfter");
  if (found == configuration.extendedProperties->end()) return std::nullopt;
  if (const auto* whole = std::get_if<std::int64_t>(&found->second)) return double(*whole);
  if (const auto* text = std::get_if<std::string>(&found->second)) {
    double seconds = 0;
    // The whole text must be a number: "900" and "900.5" are read, while "900 s", " 900" and an
    // empty text give nothing.
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), seconds);
    if (error == std::errc() && end == text->data() + text->size()) return seconds;
  }
  return std::nullopt;
}

std::shared_ptr<QELEntraAuthenticator> QELAuthenticatorTable::authenticatorWithClientId(
    const std::string& clientId, const std::string& authority) {
  const auto key = keyForClientId(clientId, authority);
  // Held during creation as well, so the library factory must not call back into this table.
  std::lock_guard lock(mutex_);
  if (const auto found = authenticators_.find(key); found != authenticators_.end())
    return found->second;
  auto made = QELEntraAuthenticator::initWithClientId(clientId, authority, options_);
  // A failure is not stored, so the next request for this key tries again.
  if (made) authenticators_.emplace(key, made);
  return made;
}

std::shared_ptr<QELEntraAuthenticator> QELAuthenticatorTable::authenticatorWithConfiguration(
    const qel::QELAuthenticatorConfiguration& configuration) {
  auto authenticator = authenticatorWithClientId(configuration.clientId.value_or(""),
                                                 configuration.authorityURL.value_or(""));
  // An absent interval is passed on too and clears one set by an earlier configuration with the
  // same key.
  if (authenticator)
    authenticator->setRequireNewAuthenticationInterval(
        requireNewAuthenticationInterval(configuration));
  return authenticator;
}

bool QELAuthenticatorTable::cancelCurrentSession() {
  // Copying the pointers lets the library calls run without the table's lock and keeps the
  // authenticators alive meanwhile.
  std::vector<std::shared_ptr<QELEntraAuthenticator>> all;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, authenticator] : authenticators_) all.push_back(authenticator);
  }
  bool cancelled = false;
  // The call stands left of the "or" on purpose of evaluation order: swapped, the first success
  // would short-circuit and skip the remaining authenticators.
  for (const auto& authenticator : all)
    cancelled = authenticator->cancelCurrentSession() || cancelled;
  return cancelled;
}

}  // namespace trelvan
