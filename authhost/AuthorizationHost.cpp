/*
 * Answers requests for authorization rights over a system XPC service, one right per connection.
 * serve gives each connection its own RightRequest, which checks the request, takes a place in the
 * per-user count with beginEvaluation and runs evaluate on a detached thread. evaluate identifies
 * the requesting program, wires password checks, directory lookups, prompts and plug-in mechanisms
 * into a rule evaluator, and turns the outcome into the status replied. Questions for credentials
 * go back to the requester over the same connection. The running_ map, guarded by mutex_, both
 * limits each user and lets the destructor wait for the detached threads.
 */
#include "authhost/AuthorizationHost.h"

#include <condition_variable>
#include <filesystem>
#include <optional>
#include <thread>

#include "authhost/AuthorizationHostProtocol.h"
#include "base/security/AdministratorCredentials.h"
#include "platform/authorization/AuthorizationRuleEvaluator.h"
#include "platform/directory/AdministratorsGroup.h"
#include "platform/directory/Directory.h"
#include "platform/root/SystemRoot.h"
#include "platform/xpc/XpcConnection.h"
#include "platform/xpc/XpcRemoteProxy.h"

namespace zv {
namespace {

using Evaluator = platform::AuthorizationRuleEvaluator;
using Host = AuthorizationHostProtocol;

// The program behind the pid: where it lies on this machine, which is what a person is shown,
// and its logical form (or the application bundle it runs from), which rules and plug-ins match.
struct ClientProgram {
  std::string installed;
  std::string logical;
};

std::optional<ClientProgram> clientProgramOf(const platform::PeerCredentials& peer) {
  std::error_code error;
  const auto executable =
      std::filesystem::read_symlink("/proc/" + std::to_string(peer.pid) + "/exe", error);
  // Read while the pid still names the peer, not a process that took it over.
  if (error || !peer.stillRunning()) return std::nullopt;
  auto path = platform::SystemRoot::logical(executable).string();
  // Cuts a program inside a bundle back to the bundle: "/opt/Tool.app/Contents/MacOS/Tool" matches
  // at 9, and 9 + 4 characters leave "/opt/Tool.app". Other paths stay whole.
  constexpr std::string_view kBundleFolder = ".app/Contents/MacOS/";
  if (const auto at = path.find(kBundleFolder); at != std::string::npos)
    path.resize(at + std::string_view(".app").size());
  return ClientProgram{executable.string(), std::move(path)};
}

// Null when the node cannot be opened, which the callers must check.
std::shared_ptr<platform::DirectoryNode> localNode() {
  auto node = platform::directoryService().openNodeOfType(platform::DirectoryNodeType::localNodes);
  return node ? *node : nullptr;
}

// Fails towards "no": without a directory node, or when the user or the group is not found, nobody
// counts as a member.
bool isMember(const std::string& user, const std::string& group) {
  auto node = localNode();
  if (!node) return false;
  const auto account = platform::findRecord(*node, platform::kRecordTypeUsers, user);
  const auto members = platform::findRecord(*node, platform::kRecordTypeGroups, group);
  return account && members && platform::isMember(*account, *members);
}

std::optional<std::string> userName(uid_t uid) {
  auto node = localNode();
  if (!node) return std::nullopt;
  auto name = platform::findRecordName(*node, platform::kRecordTypeUsers,
                                       platform::kAttributeUniqueID, std::to_string(uid));
  // A failed lookup and a uid without a record both come out as nothing.
  return name ? *name : std::nullopt;
}

// Asks the requester on its connection; nothing when it cancels, fails or stays silent.
std::optional<Evaluator::Credentials> askRequester(
    const std::shared_ptr<platform::XpcConnection>& connection, const std::string& prompt,
    std::chrono::milliseconds timeLimit) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    std::optional<Evaluator::Credentials> credentials;
  };
  // Shared with the callbacks, because they may still run after the wait below has timed out and
  // this function's locals are gone.
  auto answer = std::make_shared<Answer>();
  const auto finish = [answer](std::optional<Evaluator::Credentials> credentials) {
    std::lock_guard lock(answer->mutex);
    // The first answer wins. An error reported after the reply, or a reply after the time limit,
    // changes nothing.
    if (answer->done) return;
    answer->done = true;
    answer->credentials = std::move(credentials);
    answer->ready.notify_all();
  };
  // A connection error ends the wait at once with no credentials, instead of letting it run to the
  // time limit.
  auto proxy = connection->remoteObjectProxy([finish](const platform::XpcError&) { finish({}); });
  proxy.call(&AuthorizationRequesterProtocol::credentialsForPrompt, prompt,
             [finish](bool given, std::string name, std::string password) {
               if (!given) return finish({});
               finish(Evaluator::Credentials{std::move(name), std::move(password)});
             });
  std::unique_lock lock(answer->mutex);
  answer->ready.wait_for(lock, timeLimit, [&] { return answer->done; });
  answer->done = true;  // a late answer finds nobody waiting
  return std::move(answer->credentials);
}

// The service on one connection: one right, then nothing more.
class RightRequest final : public AuthorizationHostProtocol {
 public:
  explicit RightRequest(AuthorizationHost& host) : host_(host) {}

  void authorizeRight(std::string right, std::optional<std::string> prompt,
                      platform::XpcReply<std::int64_t> reply) override {
    // Set before the other checks, so a request refused below also uses up the connection's single
    // right.
    if (asked_.exchange(true)) return reply(Host::kError);
    auto connection = platform::XpcConnection::current();
    if (!connection || !connection->peerCredentials()) return reply(Host::kError);
    if (right.empty() || right.size() > Host::kMaximumText ||
        (prompt && prompt->size() > Host::kMaximumText))
      return reply(Host::kError);
    const uid_t uid = connection->peerCredentials()->uid;
    // From here each path must call endEvaluation exactly once: the thread does it, or the handler
    // below when no thread could be started.
    if (!host_.beginEvaluation(uid)) return reply(Host::kError);
    // The evaluation may wait for the requester and the plug-in: off the connection's thread.
    try {
      std::thread([&host = host_, connection, uid, right = std::move(right),
                   prompt = prompt.value_or(""), reply] {
        const auto answer = host.evaluate(connection, right, prompt);
        // The place is given back before the reply, so a requester that asks again as soon as it
        // is answered is not refused for this evaluation. The host is not touched afterwards,
        // since its destructor may finish once the count is gone.
        host.endEvaluation(uid);
        reply(answer);
      }).detach();
    } catch (const std::system_error&) {
      host_.endEvaluation(uid);
      reply(Host::kError);
    }
  }

 private:
  AuthorizationHost& host_;
  std::atomic<bool> asked_ = false;
};

}  // namespace

AuthorizationHost::AuthorizationHost(Options options)
    : options_(std::move(options)), log_("com.velmora.zvauthhost", "authorization") {}

AuthorizationHost::~AuthorizationHost() {
  if (listener_) listener_->shutDown();
  // Evaluations under way use this object: they end before it goes.
  std::unique_lock lock(mutex_);
  // The evaluation threads are detached and cannot be joined, so an empty running_ is the sign
  // that they are done with this object.
  idle_.wait(lock, [&] { return running_.empty(); });
}

std::expected<void, std::string> AuthorizationHost::serve() {
  listener_ = platform::XpcListener::forService(std::string(Host::kServiceName),
                                                platform::XpcServiceScope::system);
  // The delegate is in place before the listener resumes, and each connection gets its interfaces
  // before it resumes, so no message arrives ahead of the object that serves it.
  listener_->setDelegate([this](const std::shared_ptr<platform::XpcConnection>& connection) {
    connection->setRemoteInterface(platform::XpcInterface::of<AuthorizationRequesterProtocol>());
    connection->setExportedObject(platform::XpcExportedObject::of<AuthorizationHostProtocol>(
        std::make_shared<RightRequest>(*this)));
    connection->resume();
    return true;
  });
  if (auto started = listener_->resume(); !started)
    return std::unexpected(started.error().description);
  return {};
}

void AuthorizationHost::stopListening() {
  // Unlike the destructor, this does not wait for evaluations under way.
  if (listener_) listener_->invalidate();
}

bool AuthorizationHost::beginEvaluation(uid_t uid) {
  std::lock_guard lock(mutex_);
  auto& count = running_[uid];
  // With evaluationsPerUser at 2, a third request finds count at 2 and is refused until one of the
  // others ends. Other users' counts are unaffected.
  if (count >= options_.evaluationsPerUser) {
    log_.error("uid {} already has {} evaluations under way: one more is refused", uid, count);
    return false;
  }
  ++count;
  return true;
}

void AuthorizationHost::endEvaluation(uid_t uid) {
  std::lock_guard lock(mutex_);
  // The entry goes when its count reaches zero; one left at zero would keep the destructor waiting
  // for an empty map.
  if (auto found = running_.find(uid); found != running_.end() && --found->second == 0)
    running_.erase(found);
  idle_.notify_all();
}

std::int64_t AuthorizationHost::evaluate(const std::shared_ptr<platform::XpcConnection>& connection,
                                         const std::string& right, const std::string& prompt) {
  // authorizeRight has already made sure that the peer credentials are there. This call blocks
  // while people and mechanisms answer, so it must stay off the connection's thread.
  const auto& peer = *connection->peerCredentials();
  const auto client = clientProgramOf(peer);
  if (!client) {
    log_.error("The requester {} is gone before its right {} was decided", peer.text(), right);
    return Host::kError;
  }
  // A database that cannot be read decides nothing: no definition is trusted and none is made
  // up in its place, such as asking for an administrator, until it is repaired.
  if (const auto fault = options_.rights->unreadable()) {
    log_.error("The rights database cannot be read, so {} for {} ({}) is denied: {}", right,
               client->logical, peer.text(), *fault);
    return Host::kDenied;
  }
  // Applies to each question and each mechanism separately, not to the evaluation as a whole,
  // which can therefore last longer.
  const auto limit = options_.mechanismTimeLimit;
  const auto ask = [connection, limit](const std::string& shown) {
    return askRequester(connection, shown, limit);
  };
  Evaluator::Services services;
  services.askCredentials = ask;
  // Every user may ask: each one's guesses are slowed, and nobody else's.
  const auto check = [this, uid = peer.uid](const std::string& name, const std::string& password,
                                            CredentialCheckLimiter::AccountCondition condition) {
    // Without a credential checker every password is refused.
    return options_.credentials &&
           options_.credentials->checkAndWait(uid, name, password, std::move(condition)) ==
               CredentialCheck::Outcome::granted;
  };
  services.checkPassword = [check](const std::string& name, const std::string& password) {
    // Sets no condition on the account, unlike the check given to mechanisms below, which adds
    // isAdministratorAccount.
    return check(name, password, {});
  };
  services.isMember = isMember;
  services.userName = userName;
  services.administratorsGroup = platform::AdministratorsGroup::localName();
  // Captures by reference, which holds because the evaluator that calls it lives and ends inside
  // this function.
  services.mechanism = [&](const std::string& mechanism, const Evaluator::Request& request) {
    if (!options_.plugin) return Evaluator::Outcome::deny;
    std::map<std::string, std::string> hints{{"authorize-right", request.right},
                                             {"client-path", client->logical},
                                             {"client-pid", std::to_string(peer.pid)}};
    // Only the requester's own prompt is passed as a hint; the default sentence made up below goes
    // to the evaluator alone.
    if (!prompt.empty()) hints.emplace("prompt", prompt);
    // Keeps what follows the first colon: "plugin:check" gives "check". Without a colon, npos + 1
    // wraps to 0 and the whole name is used.
    auto session =
        options_.plugin->createMechanism(mechanism.substr(mechanism.find(':') + 1), hints);
    if (!session) return Evaluator::Outcome::deny;
    (*session)->setAdministratorCheck([check](std::string_view name, std::string_view password) {
      return check(std::string(name), std::string(password), isAdministratorAccount);
    });
    (*session)->setCredentialAsker([ask](const std::string& shown) {
      auto given = ask(shown);
      return given ? std::optional<platform::AuthorizationPluginHost::Credentials>(
                         {std::move(given->name), std::move(given->password)})
                   : std::nullopt;
    });
    (*session)->invoke();
    const auto result = (*session)->waitForResult(limit);
    if (!result)
      log_.error("The mechanism {} did not answer for {} in time: denied", mechanism, right);
    // An empty result equals neither constant, so a timeout ends in the final deny, as does any
    // result other than these two.
    if (result == kZvAuthResultAllow) return Evaluator::Outcome::allow;
    if (result == kZvAuthResultUserCanceled) return Evaluator::Outcome::cancelled;
    return Evaluator::Outcome::deny;
  };
  const Evaluator evaluator(*options_.rights, std::move(services));
  // The default prompt names the installed path, such as "/usr/bin/tool wants to make changes.",
  // while hints and log lines carry the logical one.
  const auto outcome = evaluator.evaluate(
      {.right = right,
       .uid = peer.uid,
       .prompt = prompt.empty() ? client->installed + " wants to make changes." : prompt});
  // Any outcome other than allow or deny is reported as cancelled, so only an explicit allow
  // grants the right.
  const auto status = outcome == Evaluator::Outcome::allow  ? Host::kGranted
                      : outcome == Evaluator::Outcome::deny ? Host::kDenied
                                                            : Host::kCancelled;
  log_.info("{} for {} ({}): {}", right, client->logical, peer.text(),
            status == Host::kGranted  ? "granted"
            : status == Host::kDenied ? "denied"
                                      : "cancelled");
  return status;
}

}  // namespace zv
