/*
 * Declares the calls of a control service as pure virtual methods and lists the wire name of each.
 * A request is matched by its string name in describeXpc, its arguments are coded by type, and the
 * implementing class's override does the work. Methods that answer take an XpcReply as their last
 * parameter; the others are one-way, so their callers learn nothing of the outcome from the call
 * itself. Stored events and decision buffers cross through the coders included here.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enforcement/policy/records/DecisionMessage.h"
#include "enforcement/policy/records/QELStoredEvent.h"
#include "enforcement/policy/xpc/DecisionMessageXpcCoder.h"
#include "enforcement/policy/xpc/QELStoredEventXpcCoder.h"
#include "platform/xpc/XpcEndpoint.h"
#include "platform/xpc/XpcInterface.h"

namespace qel {

// The enforcement service's control service, as its callers see it: the user application
// (answers to held launches, justifications, install and copy flows, just-in-time admin mode),
// the authorization plug-in (its notifier endpoint, copy candidates, installer questions,
// managed rights), the control tool (restart) and the sudo plug-in (sudo commands and the
// sudo validation store). A stored event that may be missing crosses as an optional.
class QELDaemonControlXPC {
 public:
  static constexpr std::string_view kXpcProtocolName = "QELDaemonControlXPC";
  // Pairs each wire name with a method; calling through a pointer to a virtual method reaches the
  // override. The string is what callers depend on, not the C++ name: isSudoUser travels as
  // "isSudoUser:validatedForItemId:withReply:". A name has one colon for each argument, the reply
  // included, so those three stand for user, itemId and reply. A virtual method added below needs
  // an entry here to get a wire name.
  template <typename Methods>
  static void describeXpc(Methods& methods) {
    using P = QELDaemonControlXPC;
    methods.method("setCopyHelperNotificationListener:", &P::setCopyHelperNotificationListener);
    methods.method("setAuthPluginNotificationListener:", &P::setAuthPluginNotificationListener);
    methods.method("executionResponseForWaitingProcess:", &P::executionResponseForWaitingProcess);
    methods.method("storeJustification:", &P::storeJustification);
    methods.method("installPackageForUser:", &P::installPackageForUser);
    methods.method("installPackageForUserCompletion:", &P::installPackageForUserCompletion);
    methods.method("evaluateAppCandidate:", &P::evaluateAppCandidate);
    methods.method("copyInstallCompletion:", &P::copyInstallCompletion);
    methods.method("cancelAdvancedMessageActionTarget:", &P::cancelAdvancedMessageActionTarget);
    methods.method("runTaskWithArguments:", &P::runTaskWithArguments);
    methods.method("resetLoginProcessingDelay", &P::resetLoginProcessingDelay);
    methods.method("approveAdvancedMessageActionTarget:", &P::approveAdvancedMessageActionTarget);
    methods.method("evaluateSudoCommand:withReply:", &P::evaluateSudoCommand);
    methods.method("evaluateSudoCommandApproval:withReply:", &P::evaluateSudoCommandApproval);
    methods.method("awaitSudoCommandAdvancedMessageApproval:withReply:",
                   &P::awaitSudoCommandAdvancedMessageApproval);
    methods.method("cancelSudoCommandApproval:", &P::cancelSudoCommandApproval);
    methods.method("evaluateSudoCommandCompletion:", &P::evaluateSudoCommandCompletion);
    methods.method("isSudoUser:validatedForItemId:withReply:", &P::isSudoUser);
    methods.method("validateSudoUser:forItemId:duration:", &P::validateSudoUser);
    methods.method("invalidateSudoUser:", &P::invalidateSudoUser);
    methods.method("evaluateCommandlineInstallerPid:withReply:",
                   &P::evaluateCommandlineInstallerPid);
    methods.method("evaluateInstallerPid:withReply:", &P::evaluateInstallerPid);
    methods.method("evaluateRight:pid:reply:", &P::evaluateRight);
    methods.method("jitGroupMembershipForUser:reply:", &P::jitGroupMembershipForUser);
    methods.method("activateJITElevatedAccessForUser:pid:accessTime:withReply:",
                   &P::activateJITElevatedAccessForUser);
    methods.method("updateJitActiveApprovalAccessTimeWith:",
                   &P::updateJitActiveApprovalAccessTimeWith);
    methods.method("endJITElevatedAccessForUser:pid:", &P::endJITElevatedAccessForUser);
    methods.method("storeJITElevatedAccessEvent:", &P::storeJITElevatedAccessEvent);
    methods.method("showNotificationForMovingMultipleApps",
                   &P::showNotificationForMovingMultipleApps);
    methods.method("restart", &P::restart);
    methods.method(
        "verifyOfflineApprovalForEvent:approvalRequestId:challenge:verifyCode:withReply:",
        &P::verifyOfflineApproval);
  }

  using Event = std::optional<QELStoredEvent>;

  // Lets an implementation be destroyed through a pointer to this interface.
  virtual ~QELDaemonControlXPC() = default;
  virtual void setCopyHelperNotificationListener(platform::XpcEndpoint endpoint) = 0;
  // The endpoint handed over leads back to the caller, where QELNotifierXPC is served, so the
  // service can start calls of its own.
  virtual void setAuthPluginNotificationListener(platform::XpcEndpoint endpoint) = 0;
  // The buffer is not optional here, unlike in evaluateSudoCommand: a message of the wrong length
  // is refused by the coder instead of arriving as a missing one.
  virtual void executionResponseForWaitingProcess(DecisionMessage message) = 0;
  // The event may be missing, as in the other calls that take an Event, so an implementation must
  // check it before reading a field.
  virtual void storeJustification(Event event) = 0;
  virtual void installPackageForUser(Event event) = 0;
  virtual void installPackageForUserCompletion(Event event) = 0;
  virtual void evaluateAppCandidate(std::string candidate) = 0;
  virtual void copyInstallCompletion(Event event) = 0;
  virtual void cancelAdvancedMessageActionTarget(std::string filePath) = 0;
  virtual void runTaskWithArguments(std::vector<std::string> arguments) = 0;
  virtual void resetLoginProcessingDelay() = 0;
  virtual void approveAdvancedMessageActionTarget(std::string filePath) = 0;
  // Both directions allow for a gap: the message may be missing, and the reply pairs its number
  // with an event that may be missing too.
  virtual void evaluateSudoCommand(std::optional<DecisionMessage> message,
                                   platform::XpcReply<std::int64_t, Event> reply) = 0;
  virtual void evaluateSudoCommandApproval(Event event, platform::XpcReply<std::int64_t> reply) = 0;
  // Nothing when the command waits for no answer.
  virtual void awaitSudoCommandAdvancedMessageApproval(
      Event event, platform::XpcReply<std::optional<std::int64_t>> reply) = 0;
  virtual void cancelSudoCommandApproval(Event event) = 0;
  virtual void evaluateSudoCommandCompletion(Event event) = 0;
  // Asks about a user together with an item, the same pair that validateSudoUser records.
  virtual void isSudoUser(std::string user, std::string itemId, platform::XpcReply<bool> reply) = 0;
  virtual void validateSudoUser(std::string user, std::string itemId, double duration) = 0;
  // Takes no item, unlike the two calls above, so it concerns the user as a whole.
  virtual void invalidateSudoUser(std::string user) = 0;
  // An optional number keeps "no answer" apart from an answer of 0.
  virtual void evaluateCommandlineInstallerPid(
      std::int64_t pid, platform::XpcReply<std::optional<std::int64_t>> reply) = 0;
  // The flag comes with a text that may be missing, so a caller must check the text before using
  // it.
  virtual void evaluateInstallerPid(std::int64_t pid,
                                    platform::XpcReply<bool, std::optional<std::string>> reply) = 0;
  // The pid is 32 bits wide here and in the just-in-time calls, but 64 bits in the two installer
  // questions; changing a width changes which numbers the coder can accept.
  virtual void evaluateRight(std::string right, std::int32_t pid,
                             platform::XpcReply<bool> reply) = 0;
  // Replies with a map from names to whole numbers, so having no entries is an empty map and not a
  // missing value.
  virtual void jitGroupMembershipForUser(
      std::string user, platform::XpcReply<std::map<std::string, std::int64_t>> reply) = 0;
  // The reply says by a boolean whether access was given, while endJITElevatedAccessForUser names
  // the same user and pid but returns nothing.
  virtual void activateJITElevatedAccessForUser(std::string user, std::int32_t pid,
                                                std::uint64_t accessTime,
                                                platform::XpcReply<bool> reply) = 0;
  // Carries neither user nor pid, so the implementation has to know by itself which approval the
  // new time belongs to.
  virtual void updateJitActiveApprovalAccessTimeWith(std::uint64_t accessTime) = 0;
  virtual void endJITElevatedAccessForUser(std::string user, std::int32_t pid) = 0;
  virtual void storeJITElevatedAccessEvent(Event event) = 0;
  // QELNotifierXPC has a call of the same name in the other direction: this one comes in to the
  // service, that one goes out to the user's side.
  virtual void showNotificationForMovingMultipleApps() = 0;
  // One-way, so the caller gets no confirmation and does not wait on a process that is about to go
  // away.
  virtual void restart() = 0;
  // The user's response code for the offline approval of an event this service sent: 2
  // verified (the event's grant then stands once), 1 a wrong code, -1 refused; with the text
  // the window shows.
  virtual void verifyOfflineApproval(
      Event event, std::string approvalRequestId, std::string challenge, std::string verifyCode,
      platform::XpcReply<std::int64_t, std::optional<std::string>> reply) = 0;
};

}  // namespace qel
