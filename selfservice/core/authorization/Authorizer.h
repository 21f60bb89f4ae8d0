#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "selfservice/core/authorization/AuthorizationProtocol.h"
#include "selfservice/core/authorization/CredentialPrompt.h"
#include "selfservice/core/state/CoreDaemonClient.h"
#include "selfservice/core/state/MainExecutor.h"

namespace wrenfield {

// The right the agent-changing actions need.
inline constexpr std::string_view kAgentRight = "com.velmora.preferences.qelagent";

// The core daemon's grant: a token that lets this process's connections make privileged calls
// until it ends.
struct AuthorizationToken {
  std::string value;
  std::chrono::steady_clock::time_point end;
};

// Obtains the agent's right from the core daemon. Root is asked nothing: the daemon serves root
// as it is. Anyone else is asked for an administrator's name (their own by default) and
// password, which the daemon checks (authorizeRight:user:password:reply:), three tries at most;
// a grant gives a token and its lifetime, which stand for the authorization until the lifetime
// ends or the application goes to the background, and later presses within them ask nothing.
// A cancel ends the request with SecurityError::authorizationFailed(-60006), three refusals with
// -60005; a daemon that cannot be reached with the connection's error. Nothing here can fail on
// activation. The password is wiped once sent, and never logged.
class Authorizer : public AuthorizationProtocol, public std::enable_shared_from_this<Authorizer> {
 public:
  static constexpr int kTries = 3;

  struct Options {
    uid_t uid;             // whose right: root is asked nothing
    std::string userName;  // the name the prompt offers
    static Options forThisProcess();
  };

  static std::shared_ptr<Authorizer> create(MainExecutor main,
                                            std::shared_ptr<CredentialPrompt> prompt,
                                            Options options = Options::forThisProcess());

  void initAuthorization() override;
  void destroyAuthorization() override;
  void authorize(Completion completion) override;

  // The live token that privileged calls present; nothing for root, before a grant, after the
  // background or once the lifetime has passed.
  std::optional<std::string> token() const;
  bool isRoot() const { return options_.uid == 0; }

  struct Private {};
  Authorizer(Private, MainExecutor main, std::shared_ptr<CredentialPrompt> prompt, Options options);
  ~Authorizer() override;

 private:
  void ask(int attempt, bool previousRefused, std::shared_ptr<Completion> completion);
  void check(int attempt, Credentials credentials, std::shared_ptr<Completion> completion);
  void wipeToken();

  MainExecutor main_;
  std::shared_ptr<CredentialPrompt> prompt_;
  Options options_;
  CoreDaemonClient core_;
  std::optional<AuthorizationToken> token_;
  // Bumped by destroyAuthorization(): a grant that arrives for an older period is not kept.
  std::uint64_t period_ = 0;
};

}  // namespace wrenfield
