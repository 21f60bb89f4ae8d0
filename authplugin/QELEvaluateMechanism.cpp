/*
 * Decides one authorization request. `invoke` reads the engine's hints, identifies the client and
 * chooses a path by right and client path: a stored answer, a question to the enforcement service
 * or the credential window. Replies, the answer timer and the window run later on other threads or
 * queues and hold weak references, so a destroyed mechanism is left alone. Their results meet in
 * `finish`, where the first one wins. `mutex_` guards `answered_`, `request_` and `answerTimer_`,
 * while the plug-in's evaluation store carries answers from one mechanism to the next.
 */
#include "authplugin/QELEvaluateMechanism.h"

#include <dlfcn.h>
#include <string.h>

#include <array>
#include <charconv>
#include <map>

#include "authplugin/ControlRequest.h"
#include "authplugin/FinderPrompt.h"
#include "authplugin/QELNotificationManager.h"
#include "authplugin/QelAuthPlugin.h"
#include "enforcement/policy/xpc/QELDaemonControlXPC.h"
#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "platform/xpc/XpcConnection.h"

namespace authplugin {
namespace {

using Control = qel::QELDaemonControlXPC;

constexpr std::string_view kFinderCopyRight = "com.apple.desktopservices";
constexpr std::string_view kInstallSoftwareRight = "system.install.software";
constexpr std::string_view kCommandLineInstaller = "/usr/sbin/installer";
constexpr std::string_view kInstallerApp = "/System/Library/CoreServices/Installer.app";
constexpr std::string_view kKeychainAccessApp =
    "/System/Applications/Utilities/Keychain Access.app";
constexpr const char* kInstallerPrompt = "Installer is trying to install new software.";
// How a line shows a value that is absent.
constexpr const char* kNone = "(null)";

// Responses of the enforcement service.
constexpr std::int64_t kNotElevated = 4;
constexpr std::int64_t kElevated = 8;
// The same number as EvaluationStore::kAllowed but with another meaning: as a service response
// `applyResponse` turns it into the credential window, not an allow. Service responses therefore
// must not be written to the store unconverted.
constexpr std::int64_t kNoPolicies = 16;
constexpr std::int64_t kCancelled = 32;
constexpr std::int64_t kTimedOut = 64;
constexpr std::int64_t kNotEvaluated = 128;
constexpr std::int64_t kApproved = 256;
constexpr std::int64_t kPackageError = -1;

// The phrase follows the application's name in the window's prompt, so it starts with a verb and
// has no final period.
std::string phraseFor(const std::string& right) {
  static const std::map<std::string, std::string, std::less<>> phrases = {
      {"com.apple.ServiceManagement.blesshelper", "is trying to install a new helper tool"},
      {"com.apple.activitymonitor.kill", "is trying to quit the selected process"},
      {"system.keychain.modify", "is trying to modify the system keychain"},
      {"system.install.apple-software", "is trying to install Apple-provided software"},
  };
  auto found = phrases.find(right);
  return found == phrases.end() ? "wants to make changes" : found->second;
}

std::optional<pid_t> pidOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  pid_t pid = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), pid);
  // The whole text must be one positive number: "123" gives 123, while "123x", "0", "-5", an empty
  // text and a number too large for pid_t give nothing.
  if (error != std::errc() || end != text->data() + text->size() || pid <= 0) return std::nullopt;
  return pid;
}

// Name and password buffers of the credential window, zeroed however the check ends.
struct Credentials {
  std::array<char, 256> name{};
  std::array<char, 1024> password{};
  ~Credentials() {
    // explicit_bzero is used because an ordinary memset on memory about to go out of scope may be
    // optimized away.
    explicit_bzero(name.data(), name.size());
    explicit_bzero(password.data(), password.size());
  }
};

}  // namespace

// `plugin_` is kept as a reference, so the plug-in must outlive the mechanism.
QELEvaluateMechanism::QELEvaluateMechanism(QelAuthPlugin& plugin, ZvAuthEngineRef engine)
    : QELAuthorizationMechanism(plugin.engineCallback(), engine), plugin_(plugin) {}

QELEvaluateMechanism::~QELEvaluateMechanism() {
  if (request_) request_->invalidate();
}

// Runs in three steps: mark the request answered so that later results are dropped, cut off the
// engine through the base class, then close the connection and wait for its handlers. The wait
// happens after `mutex_` is released, because a reply handler takes that mutex in `finish` and
// waiting with it held would deadlock.
void QELEvaluateMechanism::retire() {
  std::shared_ptr<qel::QELXPCConnection> request;
  {
    std::lock_guard lock(mutex_);
    answered_ = true;
    request = std::move(request_);
    if (answerTimer_) answerTimer_->cancel();
  }
  QELAuthorizationMechanism::retire();
  if (!request) return;
  // The request's reply handlers reach the plug-in: none may still run once the engine has let
  // go of the mechanism, since the plug-in may be destroyed and unloaded next.
  auto connection = request->currentConnection();
  request->invalidate();
  if (connection) connection->invalidateAndWait();
}

bool QELEvaluateMechanism::answered() {
  std::lock_guard lock(mutex_);
  return answered_;
}

ZvAuthStatus QELEvaluateMechanism::invoke() {
  const auto right = hintString("authorize-right").value_or("");
  const auto clientPath = hintString("client-path").value_or("");
  log_.debug("QELEvaluate mechanism invoked for '{}' right, client path '{}'.", right, clientPath);
  // Kept for the store, which is keyed by right as well as by process.
  right_ = right;
  if (right == kFinderCopyRight) {
    operation_ = Operation::finderCopy;
    const auto promptHint = hintString("prompt");
    prompt_ = promptHint.value_or("");
    log_.debug(
        "QELEvaluate mechanism invoked, processing environment prompt '{}' (client path = '{}').",
        promptHint.value_or(kNone), clientPath);
    auto name = applicationFromPrompt(promptHint);
    log_.debug("QELEvaluate mechanism invoked, processing application '{}'.", name.value_or(""));
    // Started before the evaluation is requested, so the window still comes if no answer does.
    // `client_` stays empty on this path, so `finish` stores nothing for a file-manager copy.
    startAnswerTimer();
    plugin_.notificationManager().evaluateAppInstall(name.value_or(""));
    return kZvAuthSuccess;
  }
  // A missing or malformed pid hint just means no vouched pid, and `identify` then searches by
  // path.
  client_ = ClientIdentity::identify(clientPath, pidOf(hintString("client-pid")));
  if (!client_) {
    log_.error("Failed to get bundle information for client path '{}'.", clientPath);
    prompt_ = hintString("prompt").value_or("");
    // Without a client there is no process to ask the service about or to store an answer for, so
    // the credentials decide.
    showDefaultWindow();
    return kZvAuthSuccess;
  }
  invokeForRight(right, clientPath);
  return kZvAuthSuccess;
}

// Needs `client_` to be set. The branches run from the most specific to the general: the
// command-line installer, the installer application with the install right, requests without a
// right from two known applications, then everything else.
void QELEvaluateMechanism::invokeForRight(const std::string& right, const std::string& clientPath) {
  const pid_t pid = client_->pid;
  const bool installs = right == kInstallSoftwareRight || right.empty();
  if (installs && clientPath == kCommandLineInstaller) {
    prompt_ = kInstallerPrompt;
    operation_ = Operation::installer;
    if (evaluateResponseForProcess()) return;
    startAnswerTimer();
    askService([&](const auto& control) {
      control.call(
          &Control::evaluateCommandlineInstallerPid, std::int64_t{pid},
          [weak = weak_from_this(), pid](std::optional<std::int64_t> response) {
            auto self = weak.lock();
            if (!self) return;
            // An absent response equals neither constant and so counts as a denial; `*response` is
            // read only in the allowed case.
            const bool allowed = response == kElevated || response == kNoPolicies;
            if (allowed)
              self->log_.debug(
                  "QELEvaluate found matching commandline installer process for pid '{}', "
                  "response '{}'.",
                  pid, *response);
            else
              self->log_.error(
                  "QELEvaluate failed to find matching commandline "
                  "installer process for pid '{}'.",
                  pid);
            self->setPluginMechanismResult(allowed ? kZvAuthResultAllow : kZvAuthResultDeny);
          });
    });
    return;
  }
  if (right == kInstallSoftwareRight && clientPath == kInstallerApp) {
    prompt_ = kInstallerPrompt;
    operation_ = Operation::installer;
    if (evaluateResponseForProcess()) return;
    startAnswerTimer();
    askService([&](const auto& control) {
      control.call(
          &Control::evaluateInstallerPid, std::int64_t{pid},
          [weak = weak_from_this(), pid](bool pending, std::optional<std::string> package) {
            auto self = weak.lock();
            if (!self) return;
            self->log_.debug(
                "QELEvaluate found matching installer process for pid '{}', package "
                "'{}', pending install '{}'.",
                pid, package.value_or(kNone), pending ? 1 : 0);
            if (pending && package) return self->setPluginMechanismResult(0);
            self->log_.error("QELEvaluate failed to find matching installer process for pid '{}'.",
                             pid);
            // The denial is applied on the main queue. The weak reference is locked again there,
            // since the mechanism may be gone by the time the queue gets to it.
            self->plugin_.mainQueue().post([weak] {
              if (auto mechanism = weak.lock()) mechanism->applyResponse(kNotElevated);
            });
          });
    });
    return;
  }
  // With an empty right the store returns the process's latest answer. If the installer was just
  // allowed system.install.software, its follow-up request finds 16 (kAllowed) and is allowed
  // without a new question.
  if (right.empty() && (clientPath == kInstallerApp || clientPath == kKeychainAccessApp)) {
    prompt_ = kInstallerPrompt;
    operation_ = Operation::installer;
    // Nothing stored for the process: the window decides at once.
    if (!evaluateResponseForProcess()) showDefaultWindow();
    return;
  }
  operation_ = Operation::right;
  // A client "/Applications/Foo.app" whose bundle gives no name, asking for a right without a
  // phrase of its own, yields "Foo wants to make changes."
  prompt_ = client_->bundleName() + " " + phraseFor(right) + ".";
  log_.debug("QELEvaluateMechanism invoked, processing right '{}' for application '{}' ({}).",
             right, clientPath, pid);
  auto stored = evaluateResponseForProcess();
  // kAsked records a question, not a decision, so the service is asked again. For kDenied and
  // kAllowed the result has already been set.
  if (stored && *stored != EvaluationStore::kAsked) return;
  startAnswerTimer();
  askService([&](const auto& control) {
    control.call(&Control::evaluateRight, right, std::int32_t{pid},
                 [weak = weak_from_this(), right, pid](bool managed) {
                   auto self = weak.lock();
                   if (!self) return;
                   if (managed) {
                     self->log_.debug("QELEvaluateMechanism found managed pid '{}' for right '{}'.",
                                      pid, right);
                     return self->setPluginMechanismResult(kZvAuthResultAllow);
                   }
                   self->log_.error(
                       "QELEvaluateMechanism did not find matching process for right "
                       "'{}' and pid '{}'.",
                       right, pid);
                   self->plugin_.mainQueue().post([weak] {
                     if (auto mechanism = weak.lock()) mechanism->applyResponse(kNotElevated);
                   });
                 });
  });
}

std::optional<std::string> QELEvaluateMechanism::applicationFromPrompt(
    const std::optional<std::string>& prompt) {
  if (!prompt) {
    log_.notice(
        "No target application could be identified: The environment does not contain a hint "
        "string labeled \"prompt\".");
    return std::nullopt;
  }
  auto reading = FinderPrompt::read(*prompt, log_);
  // A prompt without quoted names may give a number of items instead. The name stays absent either
  // way.
  if (reading.quotedStrings == 0) handleMovingMultipleApps(*prompt);
  return reading.application;
}

void QELEvaluateMechanism::handleMovingMultipleApps(const std::string& prompt) {
  const auto count = FinderPrompt::itemCount(prompt);
  if (!count) return;
  log_.debug("{} applications are trying to be moved at once...", *count);
  // "3 items" leads to the notification, a count of 1 does not. The notification decides nothing;
  // the evaluation continues without an application name.
  if (*count <= 1) return;
  log_.debug(
      "Multiple apps are being moved at once - QelAuthPlugin is requesting that a notification "
      "be shown");
  plugin_.notificationManager().showNotificationForMovingMultipleApps();
}

// More than a lookup: a stored denial or allow is sent to the engine at once, and a missing entry
// is marked kAsked. `client_` must be set. The start time in the key keeps a reused pid from
// inheriting an answer.
std::optional<std::int64_t> QELEvaluateMechanism::evaluateResponseForProcess() {
  const EvaluationStore::ProcessKey key{client_->pid, client_->startTime, client_->bundlePath};
  auto value = plugin_.evaluations().lookup(key, right_);
  if (!value) {
    log_.debug("No existing evaluation for '{}'.", processKey());
    plugin_.evaluations().update(key, right_, EvaluationStore::kAsked);
    return std::nullopt;
  }
  log_.debug("Existing evaluation response '{}'.", *value);
  if (*value == EvaluationStore::kDenied) setPluginMechanismResult(kZvAuthResultDeny);
  if (*value == EvaluationStore::kAllowed) setPluginMechanismResult(kZvAuthResultAllow);
  return value;
}

// For log lines; the store uses its own key, which also holds the start time.
std::string QELEvaluateMechanism::processKey() const {
  return fmt::format("{}-{}", client_->pid, client_->bundlePath);
}

void QELEvaluateMechanism::askService(
    const std::function<void(const platform::XpcRemoteProxy&)>& send) {
  auto request = sendControlRequest(send);
  // No result is set here. The callers start the answer timer first, and its window takes over
  // when the service stays silent.
  if (!request) log_.error("The enforcement service cannot be asked; waiting for the time limit");
  std::lock_guard lock(mutex_);
  // Keeping the connection lets the reply arrive; dropping it would close the request.
  request_ = std::move(request);
}

// With the default limit the window appears after 30 seconds without an answer. Callers start the
// timer before asking, so that a quick reply finds a timer to cancel.
void QELEvaluateMechanism::startAnswerTimer() {
  auto timer =
      plugin_.mainQueue().postAfter(plugin_.settings().answerTimeout, [weak = weak_from_this()] {
        if (auto self = weak.lock(); self && !self->answered()) self->showDefaultWindow();
      });
  std::lock_guard lock(mutex_);
  answerTimer_ = std::move(timer);
}

void QELEvaluateMechanism::finish(ZvAuthResult result, bool record) {
  {
    std::lock_guard lock(mutex_);
    // A late reply, a timeout and the window can all arrive here. Testing and setting `answered_`
    // under one lock lets exactly one of them through.
    if (answered_) return;
    answered_ = true;
    if (answerTimer_) answerTimer_->cancel();
  }
  log_.debug("-[QELEvaluateMechanism setPluginMechanismResult:] - result = {}", result);
  // Needs an identified client and an installer or right request. With `record` false the store
  // keeps what it had, so a cancelled window is not remembered as a denial.
  const bool recorded =
      record && client_ && (operation_ == Operation::installer || operation_ == Operation::right);
  log_.debug("-[QELEvaluateMechanism setPluginMechanismResult:] - key = {}",
             recorded ? processKey() : kNone);
  // Stored before the engine learns the result, since a follow-up request may come as soon as it
  // does. A recorded result other than allow, including a cancellation reported by the service, is
  // stored as kDenied.
  if (recorded)
    plugin_.evaluations().update(
        {client_->pid, client_->startTime, client_->bundlePath}, right_,
        result == kZvAuthResultAllow ? EvaluationStore::kAllowed : EvaluationStore::kDenied);
  setResult(result);
}

void QELEvaluateMechanism::setPluginMechanismResult(ZvAuthResult result) { finish(result, true); }

// Maps a service response to a result or to the window. An absent response becomes 0 and, like
// other unlisted values such as 2 (kAsked), changes nothing, so a running answer timer goes on.
void QELEvaluateMechanism::applyResponse(std::optional<std::int64_t> response) {
  switch (response.value_or(0)) {
    case kNotElevated:
      return setPluginMechanismResult(kZvAuthResultDeny);
    case kElevated:
    case kApproved:
      return setPluginMechanismResult(kZvAuthResultAllow);
    case kNoPolicies:
    case kTimedOut:
    case kNotEvaluated:
      return showDefaultWindow();
    case kCancelled:
      return setPluginMechanismResult(kZvAuthResultUserCanceled);
    case kPackageError:
      log_.error("Response error triggered by package installation, denying package install!");
      return setPluginMechanismResult(kZvAuthResultUserCanceled);
    default:
      return;
  }
}

void QELEvaluateMechanism::showDefaultWindow() {
  {
    std::lock_guard lock(mutex_);
    // From here the window decides, so the time limit for the service no longer applies.
    if (answerTimer_) answerTimer_->cancel();
  }
  // The window blocks while it waits for the requester, so it runs on its own queue and leaves the
  // main queue free for timers and replies. An answer that arrives before its turn keeps it from
  // opening.
  plugin_.windowQueue().post([weak = weak_from_this()] {
    if (auto self = weak.lock(); self && !self->answered()) self->runWindow();
  });
}

// The host presents the window: it asks the requester and checks what comes back. A host
// without a window cancels. Tries are not counted; the host's own time limit ends them.
void QELEvaluateMechanism::runWindow() {
  // The two functions are looked up in the running process rather than linked, so the plug-in also
  // loads into a host that lacks them.
  auto ask = reinterpret_cast<ZvAuthAskCredentialsFunction>(
      ::dlsym(RTLD_DEFAULT, ZV_AUTH_ASK_CREDENTIALS_SYMBOL));
  auto check = reinterpret_cast<ZvAuthCheckAdministratorFunction>(
      ::dlsym(RTLD_DEFAULT, ZV_AUTH_CHECK_ADMINISTRATOR_SYMBOL));
  if (!ask || !check) {
    log_.error("This host shows no credential window: the request is cancelled");
    return finish(kZvAuthResultUserCanceled, false);
  }
  // Both conditions are checked again before a new try, so an answer from the service or a
  // destroyed mechanism ends the loop once the current window returns.
  while (!answered() && !retired()) {
    Credentials credentials;
    if (!ask(engineRef(), prompt_.c_str(), credentials.name.data(), credentials.name.size(),
             credentials.password.data(), credentials.password.size()))
      break;
    // Forces a terminator whatever the host wrote, so strlen stays inside the buffers: at most 255
    // bytes of name and 1023 of password.
    credentials.name.back() = '\0';
    credentials.password.back() = '\0';
    if (check(engineRef(), credentials.name.data(), ::strlen(credentials.name.data()),
              credentials.password.data(), ::strlen(credentials.password.data()))) {
      // Accepted credentials are recorded, so the same process can get this right again without a
      // window. If another answer came first, this call changes nothing.
      setPluginMechanismResult(kZvAuthResultAllow);
      didDeactivate();
      return;
    }
    log_.notice("The credential window refused the credentials given");
  }
  // Reached when the requester gives up or the loop's condition fails. If an answer already
  // exists, `finish` returns without effect and the earlier result stands.
  finish(kZvAuthResultUserCanceled, false);
  didDeactivate();
}

}  // namespace authplugin
