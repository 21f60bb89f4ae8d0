#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trelvan {

// An error of the sign-in library: its domain and code, the identity provider's own code when it
// gave one, and a text for the log.
struct SignInError {
  static constexpr std::string_view kDomain = "SignInErrorDomain";
  // The user closed or cancelled the sign-in.
  static constexpr std::int64_t kUserCancelled = -50005;

  std::string domain{kDomain};
  std::int64_t code = 0;
  std::optional<std::string> secondaryCode;
  std::string description;

  bool isUserCancel() const { return domain == kDomain && code == kUserCancelled; }
};

struct SignInAccount {
  std::string username;
};

// What an interactive sign-in passes to the library.
struct InteractiveTokenParameters {
  std::vector<std::string> scopes;
  int promptType = 0;  // 0: the user selects the account
  std::map<std::string, std::string> extraQueryParameters;
  bool prefersEphemeralSession = true;
};

struct TokenResult {
  std::string accessToken;
  std::optional<std::chrono::system_clock::time_point> expiresOn;
  SignInAccount account;
};

// What one application of the identity provider (a client id at an authority) needs of a
// sign-in library. Completions may run on any thread.
class SignInLibrary {
 public:
  using AccountCompletion =
      std::function<void(std::optional<SignInAccount>, std::optional<SignInError>)>;
  using TokenCompletion =
      std::function<void(std::optional<TokenResult>, std::optional<SignInError>)>;

  virtual ~SignInLibrary() = default;
  virtual void currentAccount(AccountCompletion completion) = 0;
  virtual void acquireTokenInteractively(const InteractiveTokenParameters& parameters,
                                         TokenCompletion completion) = 0;
  // Forgets the account and its tokens; the error when it could not.
  virtual std::optional<SignInError> removeAccount(const SignInAccount& account) = 0;
  // Ends the sign-in shown to the user, which then completes as cancelled; false when none runs.
  virtual bool cancelCurrentSession() = 0;
};

// Makes the library of one application: client id, authority URL and redirect URI.
struct SignInApplication {
  std::string clientId;
  std::string authority;
  std::string redirectUri;
};
using SignInLibraryFactory =
    std::function<std::expected<std::unique_ptr<SignInLibrary>, SignInError>(
        const SignInApplication&)>;

}  // namespace trelvan
