/*
 * Serves the control interface inside a test's own process, with handlers that note the call as a
 * line of text and evaluate no policy. Calls go through record(), or recordEvent() when an event
 * should be kept too; both append under mutex_ and then wake whoever waits on changed_. A listener
 * call also starts a thread that connects to the endpoint it was handed and publishes the
 * resulting proxy under the same mutex and condition. Handlers with a reply record first and
 * answer second, so a caller that has its answer can already find its line in calls().
 */
#include "testing/fakeqeld/FakeQeld.h"

#include <fmt/format.h>

#include <thread>

#include "enforcement/policy/xpc/QELXPCControlInterface.h"

namespace testing_support {

std::shared_ptr<FakeQeld> FakeQeld::serve() {
  // Connections of the test's process wait for their validation as long as a test waits for
  // anything: on a loaded test run the caller checks may take longer than the programs' own
  // two seconds, and a connection back that gave up would leave the test without a notifier.
  qel::QELXPCConnection::validationTimeout = std::chrono::seconds(60);
  auto fake = std::make_shared<FakeQeld>();
  fake->server_ = qel::QELXPCConnection::initServer(qel::QELXPCControlInterface::serviceId());
  // Exported before resume(), so the object is in place when the first caller is let in.
  fake->server_->setExportedObject<qel::QELDaemonControlXPC>(fake);
  if (!fake->server_->resume()) return nullptr;
  return fake;
}

// A joinable std::thread left in connectBacks_ would end the process on destruction. After an
// explicit stop() this second call finds an empty list and null connections and does nothing.
FakeQeld::~FakeQeld() { stop(); }

// The service holds the fake as its exported object, so the fake lives until it is stopped:
// a test stops it before it ends, so nothing of it still runs while the process exits.
void FakeQeld::stop() {
  std::vector<std::thread> connectBacks;
  {
    // Only the swap is done under the lock. The threads take mutex_ themselves to publish their
    // proxy, so joining them while holding it would deadlock.
    std::lock_guard lock(mutex_);
    connectBacks.swap(connectBacks_);
  }
  for (auto& thread : connectBacks) thread.join();
  std::shared_ptr<qel::QELXPCConnection> notifier;
  std::shared_ptr<qel::QELXPCConnection> server;
  {
    // Runs after the joins, so a connection that a thread published at the last moment is picked
    // up here as well. Both are moved out and invalidated below with the mutex released.
    std::lock_guard lock(mutex_);
    notifier = std::move(notifierConnection_);
    notifier_.reset();
    server = std::move(server_);
  }
  if (notifier) notifier->invalidate();
  if (server) server->invalidate();
}

void FakeQeld::record(std::string line) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }
  // Wakes all waiters, because waitForCalls(), notifier() and connectedBackToLastListener() share
  // this condition with different predicates.
  changed_.notify_all();
}

void FakeQeld::recordEvent(const std::string& name, const Event& event) {
  {
    // The event is stored before its line is recorded, so a test woken by waitForCalls() finds it
    // in events(). The lock ends with this block because record() takes the same non-recursive
    // mutex.
    std::lock_guard lock(mutex_);
    if (event) events_.emplace_back(name, *event);
  }
  // The name already ends in a colon: path /bin/ls with response 5 gives "storeJustification:
  // /bin/ls 5". A call without an event gives "storeJustification: (nil) 0" and adds nothing to
  // events_.
  record(fmt::format("{} {} {}", name, event ? event->filePath.value_or("") : "(nil)",
                     event ? event->response.value_or(0) : 0));
}

std::vector<std::string> FakeQeld::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeQeld::waitForCalls(std::size_t count,
                                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The count is a total since the start, as calls_ is never cleared: to wait for one more call
  // after three, pass 4. Returns at once when enough are there already.
  changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
  return calls_;
}

std::vector<qel::DecisionMessage> FakeQeld::decisions() const {
  std::lock_guard lock(mutex_);
  return decisions_;
}

std::vector<std::pair<std::string, qel::QELStoredEvent>> FakeQeld::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<platform::XpcEndpoint> FakeQeld::pluginNotifierEndpoints() const {
  std::lock_guard lock(mutex_);
  return pluginEndpoints_;
}

std::optional<platform::XpcRemoteProxy> FakeQeld::notifier(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return notifier_.has_value(); });
  return notifier_;
}

bool FakeQeld::connectedBackToLastListener(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    // Having a proxy is not enough, since it may belong to an earlier listener call. After a
    // second call listenerCalls_ is 2 while notifierListener_ stays 1 until the second thread has
    // published.
    return notifier_.has_value() && notifierListener_ == listenerCalls_;
  });
}

void FakeQeld::setDecisionObserver(std::function<void(const qel::DecisionMessage&)> observer) {
  std::lock_guard lock(mutex_);
  decisionObserver_ = std::move(observer);
}

// Validation blocks until the endpoint's owner answers, so it runs off the service's strand,
// on a thread that stop() joins.
void FakeQeld::connectBack(platform::XpcEndpoint endpoint) {
  std::lock_guard lock(mutex_);
  // Counted even when connectsBack is off; connectedBackToLastListener() then runs to its time-out
  // and returns false.
  const auto listener = ++listenerCalls_;
  if (!connectsBack) return;
  // The raw pointer stays valid because stop(), which the destructor also calls, joins the thread
  // first. A failed connection or validation just ends the thread, leaving the published notifier
  // as it was.
  connectBacks_.emplace_back([self = this, listener, endpoint = std::move(endpoint)] {
    auto connection = qel::QELXPCConnection::initClient(endpoint);
    if (!connection) return;
    connection->setRemoteInterface(qel::QELXPCNotifierInterface::notifierInterface());
    if (!connection->resume()) return;
    auto proxy = connection->remoteObjectProxy();
    {
      // Set together under one lock, so a waiter never pairs a proxy with another listener's
      // number.
      std::lock_guard lock(self->mutex_);
      self->notifierConnection_ = connection;
      self->notifier_ = proxy;
      self->notifierListener_ = listener;
    }
    self->changed_.notify_all();
  });
}

void FakeQeld::setCopyHelperNotificationListener(platform::XpcEndpoint endpoint) {
  record("setCopyHelperNotificationListener:");
  connectBack(std::move(endpoint));
}
void FakeQeld::setAuthPluginNotificationListener(platform::XpcEndpoint endpoint) {
  {
    std::lock_guard lock(mutex_);
    // Kept before the call is recorded, so a test that waits for the line finds the endpoint. Only
    // the plug-in's endpoints are kept, not the copy helper's.
    pluginEndpoints_.push_back(endpoint);
  }
  record("setAuthPluginNotificationListener:");
  connectBack(std::move(endpoint));
}
void FakeQeld::executionResponseForWaitingProcess(qel::DecisionMessage message) {
  std::function<void(const qel::DecisionMessage&)> observer;
  {
    std::lock_guard lock(mutex_);
    decisions_.push_back(message);
    // Copied so that it runs without the mutex and may itself call calls() or decisions(). It
    // returns before the line is recorded, so whoever sees the line knows the observer is done.
    observer = decisionObserver_;
  }
  if (observer) observer(message);
  record(fmt::format("executionResponseForWaitingProcess: {} {}", message.type, message.pid));
}
void FakeQeld::storeJustification(Event event) { recordEvent("storeJustification:", event); }
void FakeQeld::installPackageForUser(Event event) { recordEvent("installPackageForUser:", event); }
void FakeQeld::installPackageForUserCompletion(Event event) {
  recordEvent("installPackageForUserCompletion:", event);
}
void FakeQeld::evaluateAppCandidate(std::string candidate) {
  record("evaluateAppCandidate: " + candidate);
}
void FakeQeld::copyInstallCompletion(Event event) { recordEvent("copyInstallCompletion:", event); }
void FakeQeld::cancelAdvancedMessageActionTarget(std::string filePath) {
  record("cancelAdvancedMessageActionTarget: " + filePath);
}
void FakeQeld::runTaskWithArguments(std::vector<std::string> arguments) {
  record(fmt::format("runTaskWithArguments: {}", fmt::join(arguments, "|")));
}
void FakeQeld::resetLoginProcessingDelay() { record("resetLoginProcessingDelay"); }
void FakeQeld::approveAdvancedMessageActionTarget(std::string filePath) {
  record("approveAdvancedMessageActionTarget: " + filePath);
}
void FakeQeld::evaluateSudoCommand(std::optional<qel::DecisionMessage>,
                                   platform::XpcReply<std::int64_t, Event> reply) {
  // The buffer is not kept: decisions() holds only those of executionResponseForWaitingProcess.
  record("evaluateSudoCommand:withReply:");
  reply(qel::EventResponse::noPolicies, std::nullopt);
}
void FakeQeld::evaluateSudoCommandApproval(Event event, platform::XpcReply<std::int64_t> reply) {
  recordEvent("evaluateSudoCommandApproval:withReply:", event);
  reply(qel::EventResponse::denied);
}
void FakeQeld::awaitSudoCommandAdvancedMessageApproval(
    Event event, platform::XpcReply<std::optional<std::int64_t>> reply) {
  recordEvent("awaitSudoCommandAdvancedMessageApproval:withReply:", event);
  // Answers nil at once instead of holding the wait open.
  reply(std::nullopt);
}
void FakeQeld::cancelSudoCommandApproval(Event event) {
  recordEvent("cancelSudoCommandApproval:", event);
}
void FakeQeld::evaluateSudoCommandCompletion(Event event) {
  recordEvent("evaluateSudoCommandCompletion:", event);
}
void FakeQeld::isSudoUser(std::string user, std::string, platform::XpcReply<bool> reply) {
  record("isSudoUser: " + user);
  reply(false);
}
void FakeQeld::validateSudoUser(std::string user, std::string, double) {
  record("validateSudoUser: " + user);
}
void FakeQeld::invalidateSudoUser(std::string user) { record("invalidateSudoUser: " + user); }
void FakeQeld::evaluateCommandlineInstallerPid(
    std::int64_t pid, platform::XpcReply<std::optional<std::int64_t>> reply) {
  record(fmt::format("evaluateCommandlineInstallerPid: {}", pid));
  reply(std::nullopt);
}
void FakeQeld::evaluateInstallerPid(std::int64_t pid,
                                    platform::XpcReply<bool, std::optional<std::string>> reply) {
  record(fmt::format("evaluateInstallerPid: {}", pid));
  reply(false, std::nullopt);
}
// The line leaves out the pid, so requests for one right from different processes read the same.
void FakeQeld::evaluateRight(std::string right, std::int32_t, platform::XpcReply<bool> reply) {
  record("evaluateRight: " + right);
  reply(rightsManaged);
}
void FakeQeld::jitGroupMembershipForUser(
    std::string user, platform::XpcReply<std::map<std::string, std::int64_t>> reply) {
  record("jitGroupMembershipForUser: " + user);
  reply({});
}
void FakeQeld::activateJITElevatedAccessForUser(std::string user, std::int32_t pid,
                                                std::uint64_t accessTime,
                                                platform::XpcReply<bool> reply) {
  record(fmt::format("activateJITElevatedAccessForUser: {} {} {}", user, pid, accessTime));
  reply(jitActivationAnswer);
}
void FakeQeld::updateJitActiveApprovalAccessTimeWith(std::uint64_t accessTime) {
  record(fmt::format("updateJitActiveApprovalAccessTimeWith: {}", accessTime));
}
void FakeQeld::endJITElevatedAccessForUser(std::string user, std::int32_t pid) {
  record(fmt::format("endJITElevatedAccessForUser: {} {}", user, pid));
}
void FakeQeld::storeJITElevatedAccessEvent(Event event) {
  recordEvent("storeJITElevatedAccessEvent:", event);
}
void FakeQeld::showNotificationForMovingMultipleApps() {
  record("showNotificationForMovingMultipleApps");
}
// Only noted; the fake goes on serving.
void FakeQeld::restart() { record("restart"); }

void FakeQeld::verifyOfflineApproval(
    Event event, std::string approvalRequestId, std::string challenge, std::string verifyCode,
    platform::XpcReply<std::int64_t, std::optional<std::string>> reply) {
  // The submitted code is left out of the line, and the event is not added to events().
  record(fmt::format("verifyOfflineApprovalForEvent: {} {} {}",
                     event ? event->filePath.value_or("") : "(nil)", approvalRequestId, challenge));
  const auto upper = [](std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  int failures = 0;
  {
    std::lock_guard lock(mutex_);
    auto& count = offlineFailures_[challenge];
    // The lock is tested first, so after five wrong codes even the right one fails. Wrong codes
    // one to four give failures 1 to 4 and the answer 1; the fifth gives 5 and the answer -1. A
    // right code before that leaves failures at 0 and answers 2, but does not reset the count:
    // three wrong, one right and two wrong codes lock the challenge.
    if (count > 4 || upper(verifyCode) != upper("RESP-" + challenge)) failures = ++count;
  }
  if (failures == 0) return reply(2, std::nullopt);
  if (failures > 4) return reply(-1, std::string("Too many attempts to verify offline approval."));
  reply(1, std::string("Verification code was invalid."));
}

}  // namespace testing_support
