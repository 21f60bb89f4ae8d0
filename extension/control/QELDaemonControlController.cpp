/*
 * Carries out the control calls that arrive over XPC, mostly by handing them to the execution
 * controller, the sudo plug-in manager or the JIT manager, which are looked up at each call and
 * may be absent. Several answers that let something go ahead are first matched with an event the
 * notification queue recorded as sent, and its approval is confirmed; without that they are
 * dropped or turned into a denial. Callers are identified through the current XPC connection, so
 * the handlers that need the peer must run on the thread that serves the call.
 */
#include "extension/control/QELDaemonControlController.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <limits>

#include "enforcement/execution/QELEventController.h"
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/execution/QELSudoCommands.h"
#include "enforcement/execution/approvals/ApprovalsWebClient.h"
#include "enforcement/execution/jit/QELJITCallerCheck.h"
#include "enforcement/execution/jit/QELJITManager.h"
#include "enforcement/policy/helpers/QELHelperMethods.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/records/QELUserInfo.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "extension/control/QELCallerProgram.h"
#include "extension/control/QELMaintenanceTask.h"
#include "extension/sudo/QELSudoPluginManager.h"
#include "platform/codesign/CodeObject.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/xpc/XpcConnection.h"

namespace qel {
namespace {

constexpr const char* kNoJITManager = "QELJITManager service not found in container.";

std::string textOr(const std::optional<std::string>& text, const char* none = "(null)") {
  return text.value_or(none);
}

// Has to hold before a 64-bit number is cast to a 32-bit pid: 2147483647 passes, while 2147483648
// is refused because the cast would change it and could name another process. Negative numbers are
// refused, 0 is let through.
bool isProcessId(std::int64_t number) {
  return number >= 0 && number <= std::numeric_limits<std::int32_t>::max();
}

// An event without digests gives an empty list, so the result can be passed on without a further
// test.
QELFileHashes hashesOf(const QELStoredEvent& event) {
  QELFileHashes hashes;
  if (event.fileHashes)
    for (const auto& [algorithm, digest] : *event.fileHashes)
      hashes.emplace_back(algorithm, digest);
  return hashes;
}

// A value the caller named, for a line: texts quoted, digests as "algorithm=digest".
std::string describe(const std::string& text) { return "\"" + text + "\""; }
// The entries come in the map's key order, so equal maps give equal text: a=1 and b=2 become
// "{a=1, b=2}", and an empty map becomes "{}".
std::string describe(const std::map<std::string, std::string>& hashes) {
  std::vector<std::string> parts;
  for (const auto& [algorithm, digest] : hashes) parts.push_back(algorithm + "=" + digest);
  return "{" + fmt::format("{}", fmt::join(parts, ", ")) + "}";
}

}  // namespace

// The grants are taken from the member options_, since the parameter has been moved from by then.
// Members are initialised in the order of their declaration, so options_ must stay declared before
// jitGrants_. Without grants in the options the controller makes its own.
QELDaemonControlController::QELDaemonControlController(
    std::shared_ptr<QELEventProvider> eventProvider,
    std::shared_ptr<QELNotificationQueue> helperNotificationQueue,
    std::shared_ptr<QELNotificationQueue> authPluginNotificationQueue, Options options)
    : eventProvider_(std::move(eventProvider)),
      helperNotificationQueue_(std::move(helperNotificationQueue)),
      authPluginNotificationQueue_(std::move(authPluginNotificationQueue)),
      options_(std::move(options)),
      jitGrants_(options_.jitGrants ? options_.jitGrants
                                    : std::make_shared<QELJITApprovalGrants>()) {}

// A store function in the options replaces the shared controller. The result may be null, and
// callers test it before they store anything.
QELEventController* QELDaemonControlController::eventStore() const {
  return options_.eventStore ? options_.eventStore() : QELEventController::sharedEventController();
}

// Being root is not enough: the peer must also meet the code requirement for the agent's programs,
// so a root process that does not meet it is refused at the second test. A call without a
// connection has no peer and is refused at the first. The operation name serves the log line only.
bool QELDaemonControlController::callerIsPrivilegedAgentProgram(std::string_view operation) const {
  const auto connection = platform::XpcConnection::current();
  const auto& peer = connection ? connection->peerCredentials() : std::nullopt;
  if (!peer || peer->uid != 0) {
    log_.error("Refused {}: the caller does not run as root ({})", operation,
               peer ? peer->text() : std::string("unknown caller"));
    return false;
  }
  if (!platform::CodeRequirement::agentProgram().checkPeer(*peer)) {
    log_.error("Refused {}: the caller is not one of the agent's programs ({})", operation,
               peer->text());
    return false;
  }
  return true;
}

// Without an execution controller a default-built client is returned instead of null, because
// callers dereference the result straight away.
std::shared_ptr<const ApprovalsWebClient> QELDaemonControlController::approvalsClient() const {
  const auto controller = ServiceContainer::getService<QELExecutionController>();
  return controller ? controller->approvalsClient() : std::make_shared<const ApprovalsWebClient>();
}

// Turns a candidate record into a confirmed one, or into nothing when there is no record, no
// queue, or the approval does not hold. The record comes in by value because it is changed before
// it is returned; an empty result means that the caller must not let the request go ahead.
std::optional<QELStoredEvent> QELDaemonControlController::confirmedRecord(
    std::optional<QELStoredEvent> record, std::string_view answer) {
  if (!record || !helperNotificationQueue_) {
    log_.error("Refused the GUI's {}: no event awaiting that answer was sent.", answer);
    return std::nullopt;
  }
  // The approval type must still be in the record at this point, as the confirmation is given the
  // whole record; it is cleared only after it has passed.
  if (!helperNotificationQueue_->sentEvents().confirmGrant(*record, *approvalsClient())) {
    log_.error("Refused the GUI's {}: its approval is not confirmed.", answer);
    return std::nullopt;
  }
  // Settled here: nothing further down asks the server about it again.
  record->approvalTypeId.reset();
  return record;
}

// The sudo command the answer is about, as this service described it to the sudo plug-in (its
// pid is sudo's reserved one, which only the plug-in's evaluations record).
std::optional<QELStoredEvent> QELDaemonControlController::sentForSudo(
    const QELStoredEvent& answer) const {
  // The pid is required even when the answer has an index, since it both checks the record found
  // by index and serves as the fallback key.
  if (!helperNotificationQueue_ || !answer.pid) return std::nullopt;
  auto& sent = helperNotificationQueue_->sentEvents();
  auto record = answer.idx ? sent.withIndex(*answer.idx) : std::nullopt;
  // An index that leads to another pid's record is not used. If the answer says index 7 and pid 50
  // but record 7 belongs to pid 60, the latest record sent for pid 50 is taken instead, or none if
  // there is none.
  if (!record || record->pid != answer.pid) record = sent.latestForPid(*answer.pid);
  return record;
}

// Opens a client connection to the endpoint the caller handed over and gives it to the queue
// together with the caller's uid. The uid is that of the peer whose call is running, not something
// the endpoint says, so this must be called while that call is being served.
void QELDaemonControlController::connectNotifier(const platform::XpcEndpoint& endpoint,
                                                 QELNotificationQueue& queue) {
  auto connection = QELXPCConnection::initClient(endpoint);
  if (connection) {
    // The interface is set before the connection is resumed, so that it is in place when messages
    // start to flow.
    connection->setRemoteInterface(QELXPCNotifierInterface::notifierInterface());
    connection->resume();
  }
  const auto caller = platform::XpcConnection::current();
  const auto& peer = caller ? caller->peerCredentials() : std::nullopt;
  // The queue is called even when no connection could be made, and then receives an empty one; a
  // missing peer likewise arrives as an empty uid.
  queue.setNotifierConnection(std::move(connection),
                              peer ? std::optional<uid_t>(peer->uid) : std::nullopt);
}

void QELDaemonControlController::setCopyHelperNotificationListener(platform::XpcEndpoint endpoint) {
  connectNotifier(endpoint, *helperNotificationQueue_);
}

void QELDaemonControlController::setAuthPluginNotificationListener(platform::XpcEndpoint endpoint) {
  connectNotifier(endpoint, *authPluginNotificationQueue_);
}

// Passes the user's answer about a waiting launch to the event provider. An answer that is
// malformed is dropped without posting anything, while one that is well formed but cannot be
// confirmed is posted as a denial, so the provider still gets a decision for it.
void QELDaemonControlController::executionResponseForWaitingProcess(DecisionMessage message) {
  if (!eventProvider_) return;
  const auto answer = message.type;
  if (answer != kLaunchAllow && answer != kLaunchDeny && answer != kLaunchNoPolicy) {
    log_.error("GUI sent invalid message (action {} not RESPONSE)", answer);
    return;
  }
  // A zero vnode id is accepted only where the daemon handles installer packages, because such
  // answers may belong to an advanced message action instead of a plain launch.
  if (message.vnodeId == 0) {
    if (!QELHelperMethods::daemonHandlesInstallerPackages()) {
      log_.error("GUI sent invalid message (vnode_id == 0)");
      return;
    }
    log_.debug("(possible advanced message action, ppid = {})", message.ppid);
  }
  log_.debug("GUI sent response {} for vnode_id {} ppid {}", answer, message.vnodeId, message.ppid);
  // A denial needs no record, as it grants nothing. Both other answers, including the one for no
  // policy, must match a record and have its approval confirmed.
  if (answer != kLaunchDeny) {
    auto record = helperNotificationQueue_
                      ? helperNotificationQueue_->sentEvents().latestForPid(message.pid)
                      : std::nullopt;
    // The record is found by pid alone, so it must also have been waiting for an answer and be
    // about the same file. A record with vnode 43 does not match an answer for vnode 42; if either
    // side has no vnode id, the pid and the waiting flag decide.
    const bool sameLaunch =
        record && record->kernelResponseDependsOnMessage == true &&
        (message.vnodeId == 0 || !record->vnode_id || *record->vnode_id == message.vnodeId);
    if (!sameLaunch) record.reset();
    // An emptied record fails here too, so a mismatch and a missing confirmation both end as a
    // denial.
    if (!confirmedRecord(std::move(record), fmt::format("allow for pid {}", message.pid)))
      message.type = kLaunchDeny;
  }
  eventProvider_->postAction(message.type, message);
}

void QELDaemonControlController::storeJustification(Event event) {
  if (!event) return;
  logMessage(kLogDebug, stdout,
             "Received justification from gui for file: {}, policy: {}, userSid: {}",
             textOr(event->filePath), textOr(event->policyId), textOr(event->executingUserSID));
  // The user's application gives the text; what it justifies is this service's own record of
  // the window it sent that user, never what the application says it was.
  const auto connection = platform::XpcConnection::current();
  const auto& peer = connection ? connection->peerCredentials() : std::nullopt;
  // The window is looked up by index and by the uid of the connection's peer, so an index that was
  // sent to another user finds nothing. Without an index, a peer or a queue the lookup is skipped
  // and the justification is refused.
  const auto sent = event->idx && peer && helperNotificationQueue_
                        ? helperNotificationQueue_->sentEvents().sentTo(*event->idx, peer->uid)
                        : std::nullopt;
  if (!sent) {
    log_.error("Refused a justification for window {}: no such window was sent to {}.",
               event->idx ? std::to_string(*event->idx) : std::string("(none)"),
               peer ? peer->text() : std::string("an unknown caller"));
    return;
  }
  auto* store = eventStore();
  if (!store) return;
  // The event contributes the justification text alone; policy, digests, path, SID and command
  // line come from the record that was sent. A missing policy id, path or text is stored as an
  // empty string.
  store->addJustificationEvent(sent->policyId.value_or(""), hashesOf(*sent),
                               sent->filePath.value_or(""), sent->executingUserSID,
                               event->userJustification.value_or(""), sent->commandLineArguments);
}

void QELDaemonControlController::installPackageForUser(Event event) {
  log_.debug("Sending install request to exec controller for {} (pid={})",
             event ? textOr(event->filePath) : "(null)",
             event && event->pid ? std::to_string(*event->pid) : "(null)");
  auto controller = ServiceContainer::getService<QELExecutionController>();
  // The event is moved away here, so the log line that reads its path and pid has to come before.
  if (controller && event) controller->evaluatePoliciesForInstallHelper(std::move(*event));
}

void QELDaemonControlController::installPackageForUserCompletion(Event event) {
  log_.debug("Complete install helper for {} (pid={})", event ? textOr(event->filePath) : "(null)",
             event && event->pid ? std::to_string(*event->pid) : "(null)");
  auto controller = ServiceContainer::getService<QELExecutionController>();
  if (controller && event) controller->completeInstallHelper(*event);
}

void QELDaemonControlController::evaluateAppCandidate(std::string candidate) {
  log_.debug("Sending application candidate request to exec controller for {}", candidate);
  if (auto controller = ServiceContainer::getService<QELExecutionController>())
    controller->evaluateAppCandidate(candidate);
}

void QELDaemonControlController::copyInstallCompletion(Event event) {
  log_.debug("Sending application copy complete request to exec controller for {}",
             event ? textOr(event->filePath) : "(null)");
  auto controller = ServiceContainer::getService<QELExecutionController>();
  if (!controller || !event) return;
  // An answer that allows the copy stands only if the event sent under its index is found and
  // confirmed; without an index there is nothing to look up and it becomes a denial. The
  // controller is called in both cases, so that the copy request is completed either way.
  if (event->response == EventResponse::allowCopy) {
    const auto record = event->idx && helperNotificationQueue_
                            ? helperNotificationQueue_->sentEvents().withIndex(*event->idx)
                            : std::nullopt;
    if (!confirmedRecord(record, "copy approval of '" + textOr(event->filePath) + "'"))
      event->response = EventResponse::denied;
  }
  // Whatever the answer says about an approval, the record decided above.
  event->approvalTypeId.reset();
  controller->completeCopyInstallFor(std::move(*event));
}

void QELDaemonControlController::cancelAdvancedMessageActionTarget(std::string filePath) {
  log_.debug("Attempting to cancel advanced message action target '{}'.", filePath);
  if (auto controller = ServiceContainer::getService<QELExecutionController>())
    controller->cancelAdvancedMessageActionTarget(filePath);
}

void QELDaemonControlController::runTaskWithArguments(std::vector<std::string> arguments) {
  // The check comes before the script is chosen or any argument is used, so a refused caller
  // starts nothing.
  if (!callerIsPrivilegedAgentProgram("runTaskWithArguments:")) return;
  // A script path in the options takes precedence; an empty one means the task's default script.
  QELMaintenanceTask::run(options_.maintenanceScript.empty() ? QELMaintenanceTask::defaultScript()
                                                             : options_.maintenanceScript,
                          arguments);
}

void QELDaemonControlController::resetLoginProcessingDelay() {
  auto controller = ServiceContainer::getService<QELExecutionController>();
  if (!controller) return;
  logMessage(kLogDebug, stdout, "Resetting login processing delay.");
  controller->setLoginProcessingDelay(0);
}

void QELDaemonControlController::approveAdvancedMessageActionTarget(std::string filePath) {
  logMessage(kLogDebug, stdout, "Attempting to approve advanced message action target '{}'.",
             filePath);
  auto record = helperNotificationQueue_
                    ? helperNotificationQueue_->sentEvents().latestForPath(filePath)
                    : std::nullopt;
  // A copy, an install, a sudo command and just-in-time rights go ahead with their own
  // completions, which check their records; approving a target here would grant a second time.
  if (record && record->operation.value_or(0) != 0) {
    log_.info("Not approving '{}' as a target: its request goes ahead with its completion.",
              filePath);
    return;
  }
  // Only the yes or no of the confirmation is used here; the controller is told the path under
  // which the record was found.
  if (!confirmedRecord(std::move(record), "approval of '" + filePath + "'")) return;
  if (auto controller = ServiceContainer::getService<QELExecutionController>())
    controller->approveAdvancedMessageActionTarget(filePath);
}

// Without the execution controller a sudo question is answered as an error (-1), never left
// without a reply.
void QELDaemonControlController::evaluateSudoCommand(
    std::optional<DecisionMessage> message, platform::XpcReply<std::int64_t, Event> reply) {
  // Answered before the wait for policies below, since a missing message needs no policy to be
  // judged.
  if (!message) {
    logMessage(kLogError, stderr, "evaluateCommandLine: message == NULL");
    reply(-1, std::nullopt);
    return;
  }
  // When the options supply this wait, the call blocks until it returns, so that a sudo command
  // arriving early is not judged before the first policies are loaded.
  if (options_.waitForFirstPolicyLoad) options_.waitForFirstPolicyLoad();
  logMessage(kLogDebug, stdout, "evaluateCommandLine: invoking execution controller for {}",
             message->pathText());
  auto controller = ServiceContainer::getService<QELExecutionController>();
  if (!controller) {
    reply(-1, std::nullopt);
    return;
  }
  // The reply is moved into the evaluation, which answers from then on. Each earlier branch that
  // replies also returns, so that the same question is not answered twice.
  controller->sudoCommands().evaluateSudoCommand(*message, std::move(reply));
}

// Replies -1 itself when the event or the execution controller is missing; otherwise the reply
// goes on to the sudo commands object along with the event.
void QELDaemonControlController::evaluateSudoCommandApproval(
    Event event, platform::XpcReply<std::int64_t> reply) {
  if (!event) {
    logMessage(kLogError, stderr, "evaluateSudoCommandApproval: event == NULL");
    reply(-1);
    return;
  }
  logMessage(kLogDebug, stdout, "evaluateSudoCommandApproval: invoking execution controller for {}",
             textOr(event->filePath, "<null>"));
  auto controller = ServiceContainer::getService<QELExecutionController>();
  if (!controller) {
    reply(-1);
    return;
  }
  controller->sudoCommands().evaluateSudoCommandApproval(*event, std::move(reply));
}

void QELDaemonControlController::awaitSudoCommandAdvancedMessageApproval(
    Event event, platform::XpcReply<std::optional<std::int64_t>> reply) {
  if (!event) {
    logMessage(kLogError, stderr, "awaitSudoCommandAdvancedMessageApproval: event == NULL");
    // The reply type is optional, but a missing event or controller is still answered with the
    // number -1 and not with an empty value.
    reply(-1);
    return;
  }
  logMessage(kLogDebug, stdout,
             "awaitSudoCommandAdvancedMessageApproval: invoking execution controller for {}",
             textOr(event->filePath, "<null>"));
  auto controller = ServiceContainer::getService<QELExecutionController>();
  if (!controller) {
    reply(-1);
    return;
  }
  controller->sudoCommands().awaitSudoCommandAdvancedMessageApproval(*event, std::move(reply));
}

void QELDaemonControlController::cancelSudoCommandApproval(Event event) {
  logMessage(kLogDebug, stdout, "cancelSudoCommandApproval: invoking execution controller for {}",
             event ? textOr(event->filePath, "<null>") : "<null>");
  auto controller = ServiceContainer::getService<QELExecutionController>();
  // There is no reply to give, so a missing event or controller simply ends the call after the log
  // line.
  if (event && controller) controller->sudoCommands().cancelSudoCommandApproval(*event);
}

void QELDaemonControlController::evaluateSudoCommandCompletion(Event event) {
  logMessage(kLogDebug, stdout,
             "evaluateSudoCommandCompletion: invoking execution controller for {}",
             event ? textOr(event->filePath, "<null>") : "<null>");
  auto controller = ServiceContainer::getService<QELExecutionController>();
  if (!event || !controller) return;
  // A missing response counts as 0 and is compared like any other number.
  const auto response = event->response.value_or(0);
  // Both of these answers let the command run, so both need a confirmed record. Other answers skip
  // the lookup and go on with the event as it came, apart from its approval type.
  if (response == EventResponse::commandLineElevated || response == EventResponse::noPolicies) {
    // The command and its approval as this service described them; only the answer is the
    // user's.
    auto record = confirmedRecord(sentForSudo(*event),
                                  fmt::format("sudo go-ahead for pid {}", event->pid.value_or(0)));
    if (record) {
      // The response has to be put on the record before the record replaces the event; afterwards
      // nothing of the user's event is left but that number.
      record->response = response;
      *event = std::move(*record);
    } else {
      // The completion still runs with the denial, so that the pending sudo request is settled
      // instead of being left open.
      event->response = EventResponse::denied;
    }
  }
  // A confirmed record has lost its approval type already; this clears it on the other paths,
  // where the event is still the one the user's application sent.
  event->approvalTypeId.reset();
  controller->sudoCommands().completeSudoCommandApproval(*event);
}

void QELDaemonControlController::isSudoUser(std::string user, std::string itemId,
                                            platform::XpcReply<bool> reply) {
  logMessage(kLogDebug, stdout, "Invoking isUser:\"{}\" validatedForItemId:\"{}\"", user, itemId);
  auto manager = ServiceContainer::getService<QELSudoPluginManager>();
  // Without the manager the answer is false, so a user counts as not validated.
  reply(manager && manager->isUserValidated(user, itemId));
}

void QELDaemonControlController::validateSudoUser(std::string user, std::string itemId,
                                                  double duration) {
  logMessage(kLogDebug, stdout, "Invoking validateSudoUser:\"{}\" forItemId:\"{}\" duration:{:f}",
             user, itemId, duration);
  // The validation is kept per user and item, and the duration is passed on as received. Without a
  // manager nothing is recorded, and the caller is not told, as the call has no reply.
  if (auto manager = ServiceContainer::getService<QELSudoPluginManager>())
    manager->validateUser(user, itemId, duration);
}

void QELDaemonControlController::invalidateSudoUser(std::string user) {
  logMessage(kLogDebug, stdout, "Invoking invalidateSudoUser:\"{}\"", user);
  if (auto manager = ServiceContainer::getService<QELSudoPluginManager>())
    manager->invalidateUser(user);
}

void QELDaemonControlController::evaluateCommandlineInstallerPid(
    std::int64_t pid, platform::XpcReply<std::optional<std::int64_t>> reply) {
  auto controller = ServiceContainer::getService<QELExecutionController>();
  // An empty reply means that no controller could be asked, which differs from the notEvaluated
  // answer given for a number that cannot be a pid.
  if (!controller) {
    reply(std::nullopt);
    return;
  }
  // A number that is no pid has no candidate either.
  if (!isProcessId(pid)) {
    reply(EventResponse::notEvaluated);
    return;
  }
  reply(controller->evaluatePoliciesForCommandlineInstaller(static_cast<std::int32_t>(pid)));
}

void QELDaemonControlController::evaluateInstallerPid(
    std::int64_t pid, platform::XpcReply<bool, std::optional<std::string>> reply) {
  auto controller = ServiceContainer::getService<QELExecutionController>();
  // The range test stands before the cast, and a missing controller or a number out of range gives
  // the same empty result as a pid without a package.
  const auto package = controller && isProcessId(pid)
                           ? controller->evaluateInstallerPid(static_cast<std::int32_t>(pid))
                           : std::nullopt;
  if (!package) {
    reply(false, std::nullopt);
    return;
  }
  // A package is present only if the controller exists and the pid is in range, so neither needs
  // testing again. The flag says whether that package is pending, and the package itself is
  // returned even when the flag is false.
  reply(controller->packageIsPendingInstall(*package, static_cast<std::int32_t>(pid)), package);
}

void QELDaemonControlController::evaluateRight(std::string right, std::int32_t pid,
                                               platform::XpcReply<bool> reply) {
  logMessage(kLogDebug, stdout, "{} - invoking execution controller for right '{}', pid '{}'",
             "-[QELDaemonControlController evaluateRight:pid:reply:]", right, pid);
  auto controller = ServiceContainer::getService<QELExecutionController>();
  // A missing controller denies the right, as the reply is then false.
  reply(controller && controller->evaluateRight(right, pid));
}

void QELDaemonControlController::jitGroupMembershipForUser(
    std::string user, platform::XpcReply<std::map<std::string, std::int64_t>> reply) {
  logMessage(kLogDebug, stdout, "jitGroupMembershipForUser: - invoking JIT manager for user '{}'",
             user);
  auto manager = ServiceContainer::getService<QELJITManager>();
  // Without a manager the reply is an empty map, which looks the same to the caller as a user
  // without memberships.
  reply(manager ? manager->groupMembershipForUser(user) : std::map<std::string, std::int64_t>{});
}

// Compares the user and pid named in the call with the uid and pid of the connection's peer, using
// the manager's directory node for the user. It returns the peer when they belong together and
// nothing otherwise; a missing manager also counts as a refusal. The operation text appears in the
// log line only.
std::optional<platform::PeerCredentials> QELDaemonControlController::jitCaller(
    const std::string& user, std::int32_t pid, std::string_view operation) {
  auto manager = ServiceContainer::getService<QELJITManager>();
  const auto connection = platform::XpcConnection::current();
  const auto& peer = connection ? connection->peerCredentials() : std::nullopt;
  if (!manager || !peer ||
      !callerMayRequestJITAccess(peer->uid, peer->pid, user, pid, manager->directory().node())) {
    log_.error("Refused {} for user '{}', pid {}: not the caller's own ({})", operation, user, pid,
               peer ? peer->text() : std::string("unknown caller"));
    return std::nullopt;
  }
  return peer;
}

// The request is looked up as the caller's own: its user and the program it runs.
std::optional<QELJITApprovalGrants::Caller> QELDaemonControlController::jitRequester(
    const platform::PeerCredentials& peer) const {
  // A requester is a uid together with an executable path, so one user running /usr/bin/a and
  // /usr/bin/b counts as two requesters. If the path cannot be read there is no key to look up,
  // and the callers refuse the request.
  const auto program = platform::CodeObject::programOf(peer);
  if (!program || program->executable().empty()) {
    log_.error(
        "The JIT Admin Privileges request of {} cannot be found: its program cannot be "
        "read.",
        peer.text());
    return std::nullopt;
  }
  return QELJITApprovalGrants::Caller{peer.uid, program->executable().string()};
}

// Passes through four gates in order: the manager exists, the user and pid are the caller's own,
// its program can be read, and the grants agree to a time. The reply is true only if the manager
// then adds the user to the admin group.
void QELDaemonControlController::activateJITElevatedAccessForUser(std::string user,
                                                                  std::int32_t pid,
                                                                  std::uint64_t accessTime,
                                                                  platform::XpcReply<bool> reply) {
  auto manager = ServiceContainer::getService<QELJITManager>();
  if (!manager) {
    log_.error("{}", kNoJITManager);
    reply(false);
    return;
  }
  const auto peer = jitCaller(user, pid, "JIT elevated access");
  if (!peer) return reply(false);
  const auto requester = jitRequester(*peer);
  if (!requester) return reply(false);
  // The time that counts from here on is the one the grants return, which may differ from the time
  // asked for; the log line below names both.
  const auto granted = jitGrants_->grant(*requester, accessTime, *approvalsClient());
  if (!granted) {
    log_.error("Refused JIT elevated access for user '{}': not granted.", user);
    return reply(false);
  }
  log_.debug("Activating JIT elevated access for user '{}'.", user);
  log_.info("Granting JIT elevated access to user '{}' for {} seconds (asked for {}).", user,
            *granted, accessTime);
  const bool added =
      manager->manageUser(user, pid, std::string(kAdminGroup), kActiveApprovalOption, *granted);
  // If the manager did not add the user, the grant is ended again, so that no grant stays open for
  // rights that were not given.
  if (!added) jitGrants_->end();
  reply(added);
}

void QELDaemonControlController::updateJitActiveApprovalAccessTimeWith(std::uint64_t accessTime) {
  auto manager = ServiceContainer::getService<QELJITManager>();
  if (!manager) {
    log_.error("{}", kNoJITManager);
    return;
  }
  const auto connection = platform::XpcConnection::current();
  const auto& peer = connection ? connection->peerCredentials() : std::nullopt;
  if (!peer) {
    log_.error("Refused to re-time JIT elevated access: unknown caller.");
    return;
  }
  // The grant is found by the peer's uid, as this call names no user or pid. An empty result
  // leaves the running time as it is, and otherwise the manager receives the returned time instead
  // of the one asked for.
  const auto allowed = jitGrants_->retime(peer->uid, accessTime, *approvalsClient());
  if (!allowed) return;
  log_.info("Re-timing JIT elevated access to {} seconds (asked for {}).", *allowed, accessTime);
  manager->updateActiveApprovalAccessTimeWith(*allowed);
}

void QELDaemonControlController::endJITElevatedAccessForUser(std::string user, std::int32_t pid) {
  auto manager = ServiceContainer::getService<QELJITManager>();
  if (!manager) {
    log_.error("{}", kNoJITManager);
    return;
  }
  // Checked before anything is removed, so a caller naming another user or pid cannot end that
  // user's access.
  if (!jitCaller(user, pid, "ending JIT elevated access")) return;
  log_.debug("Stopping JIT elevated access for user '{}'.", user);
  // The managed entry is removed first, then the operation in progress is cancelled, and the grant
  // is ended last.
  manager->removeManagedPid(pid, user, std::string(kAdminGroup));
  manager->cancelCurrentJITOperation();
  jitGrants_->end();
}

// The event is the caller's own request: its user's SID, the program the caller check let in
// and its command line as read here, and the request policy of this service's configuration.
// What the caller said of them is not stored; a value that differs is named.
void QELDaemonControlController::storeJITElevatedAccessEvent(Event event) {
  if (!event) {
    log_.error("Received incorrect JIT Admin Privileges attempt from GUI.");
    return;
  }
  log_.debug("Received JIT Admin Privileges attempt from GUI for file: {}, policy: {}, userSid: {}",
             textOr(event->filePath), textOr(event->policyId), textOr(event->executingUserSID));
  const auto connection = platform::XpcConnection::current();
  const auto& peer = connection ? connection->peerCredentials() : std::nullopt;
  const auto caller = peer ? peer->text() : std::string("an unknown caller");
  // The SID exists only if there is a peer, so the test that follows covers both, and the peer can
  // be dereferenced further down without another one.
  const auto sid = peer ? QELUserInfo::getSidForUid(peer->uid) : std::nullopt;
  if (!sid) {
    log_.error("Refused a JIT Admin Privileges event: the caller's user has no SID ({}).", caller);
    return;
  }
  const auto config = jitGrants_->requestPolicy();
  const auto policyId = config ? config->jitAdminRequestPolicyId() : std::nullopt;
  if (!policyId) {
    log_.error(
        "Refused a JIT Admin Privileges event of {}: no JIT Admin Privileges request "
        "policy is configured.",
        caller);
    return;
  }
  // The digests are made with the algorithms the configuration lists for the inventory. The read
  // also fails if the caller ends meanwhile, and then nothing is stored.
  const auto program = QELCallerProgram::read(*peer, config->values.inventoryHashAlgorithmIds);
  if (!program) {
    log_.error("Refused a JIT Admin Privileges event of {}: {}.", caller, program.error());
    return;
  }
  // Logs a difference and changes nothing: a value the caller left out is passed over, and one
  // that differs does not stop the event from being stored with the values read here. It takes
  // both texts and digest maps, for which describe has an overload each.
  const auto differs = [&](std::string_view what, const auto& said, const auto& read) {
    if (said && *said != read)
      log_.error(
          "The JIT Admin Privileges event of {} named another {} than its own: {}; {} "
          "is stored.",
          caller, what, describe(*said), describe(read));
  };
  differs("file", event->filePath, program->path);
  differs("policy", event->policyId, policyId->uuidString());
  differs("command line", event->commandLineArguments, program->commandLine);
  differs("file digests", event->fileHashes, program->hashes);
  QELFileHashes hashes(program->hashes.begin(), program->hashes.end());
  if (auto* store = eventStore())
    store->addFeedbackEvent(policyId->uuidString(), hashes, program->path, sid,
                            program->commandLine);
}

void QELDaemonControlController::showNotificationForMovingMultipleApps() {
  log_.debug("Sending request to exec controller to show notification");
  if (auto controller = ServiceContainer::getService<QELExecutionController>())
    controller->showNotificationForMovingMultipleApps();
}

// Answers with a status and an optional message. The event's index is needed on both routes, so an
// event without one is answered with -1 before the route is chosen.
void QELDaemonControlController::verifyOfflineApproval(
    Event event, std::string approvalRequestId, std::string challenge, std::string verifyCode,
    platform::XpcReply<std::int64_t, std::optional<std::string>> reply) {
  log_.debug("Verifying offline approval '{}' for event {}.", approvalRequestId,
             event && event->idx ? std::to_string(*event->idx) : std::string("(null)"));
  if (!event || !event->idx || !helperNotificationQueue_)
    return reply(-1, std::string(QELSentEvents::kNoApproval));
  // The two kinds of approval are recorded in different places: a JIT request is checked against
  // the grants under the caller's uid and program, anything else against the events the queue
  // sent, by index alone.
  if (event->isJITElevatedAccessOperation()) {
    // The just-in-time window is the user application's own: its record is this service's
    // record of the caller's request.
    const auto connection = platform::XpcConnection::current();
    const auto& peer = connection ? connection->peerCredentials() : std::nullopt;
    const auto requester = peer ? jitRequester(*peer) : std::nullopt;
    if (!requester) return reply(-1, std::string(QELSentEvents::kNoApproval));
    // The requester is passed along with the index, so the code is tried against the caller's own
    // request.
    auto verification =
        jitGrants_->verifyOfflineCode(*requester, *event->idx, challenge, verifyCode);
    return reply(verification.status, std::move(verification.message));
  }
  auto verification =
      helperNotificationQueue_->sentEvents().verifyOfflineCode(*event->idx, challenge, verifyCode);
  reply(verification.status, std::move(verification.message));
}

void QELDaemonControlController::restart() {
  if (!callerIsPrivilegedAgentProgram("restart")) return;
  log_.notice("System extension exiting in response to 'restart' message");
  // An exit function in the options takes the place of std::exit. It may return, so the handler
  // returns after it instead of going on to end the process itself.
  if (options_.exitProcess) {
    options_.exitProcess(0);
    return;
  }
  std::exit(0);
}

}  // namespace qel
