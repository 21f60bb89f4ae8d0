/*
 * Decides by the peer's uid, the wire name of the method and the current console user whether a
 * control call may go on. Root passes first, then the name must be in a fixed list, and last the
 * caller's uid must be the console user's; the test that fails gives the refusal its text. For a
 * call in progress the peer is taken from the current connection and put through the same tests.
 */
#include "extension/control/QELControlCallerRule.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/xpc/XpcConnection.h"

namespace qel {
namespace {

// What the user application sends (answers to its windows, its notifier endpoint, its installer
// requests and the just-in-time admin mode), by wire name.
constexpr std::array<std::string_view, 15> kUserApplicationOperations = {
    "setCopyHelperNotificationListener:",
    "executionResponseForWaitingProcess:",
    "storeJustification:",
    "installPackageForUser:",
    "installPackageForUserCompletion:",
    "copyInstallCompletion:",
    "cancelAdvancedMessageActionTarget:",
    "approveAdvancedMessageActionTarget:",
    "resetLoginProcessingDelay",
    "evaluateSudoCommandCompletion:",
    "activateJITElevatedAccessForUser:pid:accessTime:withReply:",
    "updateJitActiveApprovalAccessTimeWith:",
    "endJITElevatedAccessForUser:pid:",
    "storeJITElevatedAccessEvent:",
    "verifyOfflineApprovalForEvent:approvalRequestId:challenge:verifyCode:withReply:",
};

std::unexpected<platform::XpcError> refused(std::string description) {
  return std::unexpected(platform::XpcError{std::string(QELControlCallerRule::kDomain),
                                            QELControlCallerRule::kRefused,
                                            std::move(description)});
}

}  // namespace

QELControlCallerRule::QELControlCallerRule(std::shared_ptr<platform::ConsoleUserSource> consoleUser)
    : consoleUser_(std::move(consoleUser)) {}

std::span<const std::string_view> QELControlCallerRule::userApplicationOperations() {
  return kUserApplicationOperations;
}

std::expected<void, platform::XpcError> QELControlCallerRule::check(
    const std::optional<platform::PeerCredentials>& peer, std::string_view method) const {
  if (!peer) return refused("the caller is unknown");
  if (peer->uid == 0) return {};
  // Names are compared whole, colons included: "storeJustification:" is found, while
  // "storeJustification" is refused.
  if (std::find(kUserApplicationOperations.begin(), kUserApplicationOperations.end(), method) ==
      kUserApplicationOperations.end())
    return refused(
        fmt::format("only root may make it, and the caller (pid {}, uid {}) is a user's program",
                    peer->pid, peer->uid));
  // An answer that names nobody is refused before its uid is compared. With uid 1000 at the
  // console, a caller with uid 1001 is refused even for a listed operation.
  const auto console = consoleUser_ ? consoleUser_->current() : platform::ConsoleUser{};
  if (console.nobody() || console.uid != peer->uid)
    return refused(fmt::format("the caller (pid {}, uid {}) is not the console user (now {}{})",
                               peer->pid, peer->uid, console.name,
                               console.nobody() ? "" : fmt::format(", uid {}", console.uid)));
  return {};
}

std::expected<void, platform::XpcError> QELControlCallerRule::checkCurrentCaller(
    std::string_view method) const {
  // Outside a call there is no current connection, so the peer stays empty and the check refuses
  // it as unknown.
  const auto connection = platform::XpcConnection::current();
  return check(connection ? connection->peerCredentials() : std::nullopt, method);
}

}  // namespace qel
