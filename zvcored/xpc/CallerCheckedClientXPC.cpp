/*
 * Puts a gate in front of the inner object's secret-returning calls: the gate looks at the uid
 * kept since construction, runs a code requirement against the kept peer, and then either moves
 * the reply on to the inner object or answers it at once with nothing. A refused call therefore
 * does not reach the inner object, and each reply is used on exactly one of the two paths.
 */
#include "zvcored/xpc/CallerCheckedClientXPC.h"

#include "base/config/names/Constants.h"
#include "platform/codesign/CodeObject.h"

namespace zv {

CallerCheckedClientXPC::CallerCheckedClientXPC(std::shared_ptr<ClientXPCProtocol> inner,
                                               platform::PeerCredentials peer,
                                               platform::CodeRequirement requirement)
    : inner_(std::move(inner)),
      peer_(std::move(peer)),
      requirement_(std::move(requirement)),
      logger_(std::string(Constants::ZVCore::bundleID), "xpcinterface") {}

// The check is made afresh on each call, so a caller that passed before can be refused later. The
// operation text serves only the log line.
bool CallerCheckedClientXPC::callerStillMeetsRequirement(
    std::string_view operation, const platform::CodeRequirement& requirement) const {
  if (auto checked = requirement.checkPeer(peer_); !checked) {
    logger_.error("Refused {} to {}: {}", operation, peer_.text(), checked.error().description);
    return false;
  }
  return true;
}

// Root has to meet the connection's own requirement, while a caller with another uid, say 501, has
// to meet the one named for the user application.
bool CallerCheckedClientXPC::mayHaveServerSecret(std::string_view operation) const {
  if (peer_.uid == 0) return callerStillMeetsRequirement(operation, requirement_);
  return callerStillMeetsRequirement(operation, requirement_.named(Constants::ZVApp::programName));
}

void CallerCheckedClientXPC::retrieveOfflineAuthCode(
    platform::XpcReply<std::optional<std::string>> reply) {
  if (!mayHaveServerSecret("the offline code")) return reply(std::nullopt);
  inner_->retrieveOfflineAuthCode(std::move(reply));
}

void CallerCheckedClientXPC::retrieveBearerToken(
    platform::XpcReply<std::optional<std::string>> reply) {
  if (!mayHaveServerSecret("the bearer token")) return reply(std::nullopt);
  inner_->retrieveBearerToken(std::move(reply));
}

void CallerCheckedClientXPC::retrieveVerifyCode(
    std::string authCode, platform::XpcReply<std::optional<std::string>> reply) {
  // The expected code grants an offline approval: only the enforcement service, which checks
  // the user's code itself, may have it; never a program of the user who types the code.
  if (peer_.uid != 0) {
    logger_.error("Refused a verify code to {}: the caller does not run as root", peer_.text());
    return reply(std::nullopt);
  }
  // Being root is not enough: the process must also still meet the connection's requirement before
  // the code is worked out.
  if (!callerStillMeetsRequirement("a verify code", requirement_)) return reply(std::nullopt);
  inner_->retrieveVerifyCode(std::move(authCode), std::move(reply));
}

void CallerCheckedClientXPC::loadJITAdminPolicyInfo(
    platform::XpcReply<std::optional<Uuid>, std::optional<bool>, std::optional<std::string>>
        reply) {
  inner_->loadJITAdminPolicyInfo(std::move(reply));
}

}  // namespace zv
