/*
 * Gets a grant from the core daemon and keeps its token for later calls. authorize() needs no
 * prompt for root or a live token; otherwise ask() and check() take turns, one prompt and one
 * daemon call per try, until a grant, a cancel, another error or the third refusal. The completion
 * travels through them in a shared pointer. Callbacks hold the Authorizer weakly, so a waiting
 * prompt or call does not keep it alive through them.
 */
#include "selfservice/core/authorization/Authorizer.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <vector>

#include "base/config/xpc/AuthorizationRefusal.h"
#include "platform/process/UserCredentials.h"

namespace wrenfield {
namespace {

struct Grant {
  std::string token;
  std::int64_t lifetime = 0;
};

}  // namespace

Authorizer::Options Authorizer::Options::forThisProcess() {
  const uid_t uid = ::geteuid();
  return {uid, platform::accountNameOrId(uid)};
}

std::shared_ptr<Authorizer> Authorizer::create(MainExecutor main,
                                               std::shared_ptr<CredentialPrompt> prompt,
                                               Options options) {
  return std::make_shared<Authorizer>(Private{}, std::move(main), std::move(prompt),
                                      std::move(options));
}

Authorizer::Authorizer(Private, MainExecutor main, std::shared_ptr<CredentialPrompt> prompt,
                       Options options)
    : main_(std::move(main)),
      prompt_(std::move(prompt)),
      options_(std::move(options)),
      core_(main_) {}

Authorizer::~Authorizer() { wipeToken(); }

// A new active period needs nothing made: the grant is asked for on the first press.
void Authorizer::initAuthorization() {}

void Authorizer::destroyAuthorization() {
  // A check sent in period 4 that is answered after this makes it 5 finds the numbers differ, and
  // its token is not stored.
  ++period_;
  wipeToken();
}

void Authorizer::wipeToken() {
  if (!token_) return;
  // Overwritten before the release, since freeing a string leaves its characters in memory.
  OPENSSL_cleanse(token_->value.data(), token_->value.size());
  token_.reset();
}

std::optional<std::string> Authorizer::token() const {
  // The end itself counts as expired: with a lifetime of 300 seconds the token is given out for
  // just under 300.
  if (!token_ || std::chrono::steady_clock::now() >= token_->end) return std::nullopt;
  return token_->value;
}

void Authorizer::authorize(Completion completion) {
  auto shared = std::make_shared<Completion>(std::move(completion));
  if (isRoot() || token()) {
    // Posted rather than called, so this completion does not run inside authorize() itself.
    asio::post(main_, [shared] { (*shared)(true); });
    return;
  }
  // An expired token may still be stored here, as token() only hides it.
  wipeToken();
  ask(1, false, std::move(shared));
}

void Authorizer::ask(int attempt, bool previousRefused, std::shared_ptr<Completion> completion) {
  // The third refusal asks for attempt 4, which is over kTries (3), so it ends with -60005 and no
  // prompt.
  if (attempt > kTries) {
    (*completion)(std::unexpected(AuthorizationError::failed(kAuthorizationDenied)));
    return;
  }
  CredentialPrompt::Request request{options_.userName, attempt, kTries, previousRefused};
  prompt_->ask(request, [weak = weak_from_this(), main = main_, attempt,
                         completion](std::optional<Credentials> credentials) mutable {
    // The prompt answers on the main executor; the check continues there.
    auto self = weak.lock();
    if (!self) return;
    if (!credentials) {
      (*completion)(std::unexpected(AuthorizationError::failed(kAuthorizationCanceled)));
      return;
    }
    // A name left empty means the offered one.
    if (credentials->user.empty()) credentials->user = self->options_.userName;
    self->check(attempt, std::move(*credentials), std::move(completion));
  });
}

void Authorizer::check(int attempt, Credentials credentials,
                       std::shared_ptr<Completion> completion) {
  // Credentials cannot be copied, so sharing them keeps the lambda copyable and lets it clear them
  // after sending.
  auto sent = std::make_shared<Credentials>(std::move(credentials));
  core_.call<Grant>(
      std::nullopt,
      [sent](CoreDaemonClient::Proxy& proxy, platform::XpcReply<Grant> reply) {
        proxy.call(&zv::CoreXPCProtocol::authorizeRight, std::string(kAgentRight), sent->user,
                   sent->password, [reply](std::string token, std::int64_t lifetime) {
                     reply(Grant{std::move(token), lifetime});
                   });
        // The message is on its way: the password is not kept any longer than that.
        *sent = Credentials();
      },
      [weak = weak_from_this(), period = period_, attempt,
       completion](zv::XPCResult<Grant> granted) mutable {
        auto self = weak.lock();
        if (!self) return;
        if (granted) {
          // A grant for a period the application has left behind is not kept.
          if (period == self->period_)
            self->token_ = AuthorizationToken{
                std::move(granted->token),
                std::chrono::steady_clock::now() + std::chrono::seconds(granted->lifetime)};
          OPENSSL_cleanse(granted->token.data(), granted->token.size());
          (*completion)(true);
          return;
        }
        // Only a denial leads to another try; other errors end the request and are passed on as
        // they are.
        if (zv::isAuthorizationDenial(granted.error())) {
          self->ask(attempt + 1, true, std::move(completion));
          return;
        }
        (*completion)(std::unexpected(AuthorizationError{granted.error()}));
      });
}

}  // namespace wrenfield
