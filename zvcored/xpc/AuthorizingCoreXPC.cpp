/*
 * Stands between one peer and the inner core service and decides, call by call, whether the call
 * goes through. Simple queries are forwarded as they come, changes need root or a grant that
 * allows the operation, and calls that deal in item XML or client passwords need root. A refused
 * call is logged and answered through the authority, and the inner service never sees it. The
 * three authorization calls go to the authority instead, with the peer and the same grant_ that
 * mayChange consults.
 */
#include "zvcored/xpc/AuthorizingCoreXPC.h"

#include "base/config/names/Constants.h"
#include "platform/xpc/XpcConnection.h"

namespace zv {

// Later decisions and log lines rest on the peer given here, so an object must not be shared
// between peers.
AuthorizingCoreXPC::AuthorizingCoreXPC(std::shared_ptr<CoreXPCProtocol> inner,
                                       std::shared_ptr<AuthorizationAuthority> authority,
                                       platform::PeerCredentials peer)
    : inner_(std::move(inner)),
      authority_(std::move(authority)),
      peer_(std::move(peer)),
      logger_(std::string(Constants::ZVCore::bundleID), "authorization") {}

// Answers through the reply of the call being handled, so it has to run during that call. The
// caller's typed reply stays unused, and the caller must return without forwarding.
void AuthorizingCoreXPC::refuse(std::string_view operation) {
  logger_.error("Refused {} to {}: not authorized.", operation, peer_.text());
  authority_->refuse(platform::XpcConnection::currentReply());
}

// Root passes before the grant is looked at. On false the refusal has already been sent, so
// callers simply return; answering again would be a second reply to one call.
bool AuthorizingCoreXPC::mayChange(std::string_view operation) {
  if (isRoot() || grant_->allows(operation)) return true;
  refuse(operation);
  return false;
}

// Leaves the grant out on purpose: a peer that is not root is refused even when its grant would
// allow the operation.
bool AuthorizingCoreXPC::onlyRoot(std::string_view operation) {
  if (isRoot()) return true;
  refuse(operation);
  return false;
}

// The text is the key the grant is asked for, not just a label for the log. Changing it changes
// which grants let the call through. The reply is moved only after the check has passed.
void AuthorizingCoreXPC::registerAgent(platform::XpcReply<bool> reply) {
  if (mayChange("registerWith:")) inner_->registerAgent(std::move(reply));
}

void AuthorizingCoreXPC::isRegistered(platform::XpcReply<bool> reply) {
  inner_->isRegistered(std::move(reply));
}

void AuthorizingCoreXPC::agentId(platform::XpcReply<Uuid> reply) {
  inner_->agentId(std::move(reply));
}

void AuthorizingCoreXPC::clientItemSummaries(
    Uuid type, std::optional<Uuid> subtype,
    platform::XpcReply<std::vector<ClientItemSummary>> reply) {
  inner_->clientItemSummaries(type, subtype, std::move(reply));
}

void AuthorizingCoreXPC::applicablePolicyCount(platform::XpcReply<std::int64_t> reply) {
  inner_->applicablePolicyCount(std::move(reply));
}

// Returns summaries as clientItemSummaries does, but has the inner service update the items first,
// so it counts as a change.
void AuthorizingCoreXPC::updateClientItems(
    platform::XpcReply<std::vector<ClientItemSummary>> reply) {
  if (mayChange("updateClientItemsWith:")) inner_->updateClientItems(std::move(reply));
}

// The record flag plays no part in the check: one grant covers runs with and without recording.
void AuthorizingCoreXPC::runSchedule(Uuid clientItemId, bool record,
                                     platform::XpcReply<bool> reply) {
  if (mayChange("runScheduleFor:record:with:"))
    inner_->runSchedule(clientItemId, record, std::move(reply));
}

void AuthorizingCoreXPC::setUrl(std::optional<std::string> url,
                                std::optional<std::string> installCode,
                                platform::XpcReply<bool> reply) {
  if (mayChange("setUrl:installCode:with:"))
    inner_->setUrl(std::move(url), std::move(installCode), std::move(reply));
}

void AuthorizingCoreXPC::sendEvents(platform::XpcReply<bool> reply) {
  if (mayChange("sendEventsWith:")) inner_->sendEvents(std::move(reply));
}

void AuthorizingCoreXPC::exportLogs(std::string url, platform::XpcReply<bool> reply) {
  if (mayChange("exportLogsTo:with:")) inner_->exportLogs(std::move(url), std::move(reply));
}

void AuthorizingCoreXPC::setDiagnosticLogging(bool enabled, platform::XpcReply<bool> reply) {
  if (mayChange("setDiagnosticLoggingTo:with:"))
    inner_->setDiagnosticLogging(enabled, std::move(reply));
}

// Reading the setting is open to the peer; only switching it needs root or a grant.
void AuthorizingCoreXPC::isDiagnosticLoggingEnabled(platform::XpcReply<bool> reply) {
  inner_->isDiagnosticLoggingEnabled(std::move(reply));
}

// A query, yet held to root, unlike the summaries: it hands out the item's XML itself.
void AuthorizingCoreXPC::retrieveXML(Uuid clientItemId,
                                     platform::XpcReply<std::optional<std::string>> reply) {
  if (onlyRoot("retrieveXMLWithClientItemId:reply:"))
    inner_->retrieveXML(clientItemId, std::move(reply));
}

void AuthorizingCoreXPC::encryptedClientPassword(
    Uuid clientItemId, platform::XpcReply<std::optional<std::string>> reply) {
  if (onlyRoot("encryptedClientPasswordWithClientItemId:reply:"))
    inner_->encryptedClientPassword(clientItemId, std::move(reply));
}

void AuthorizingCoreXPC::clientPasswordHash(Uuid clientItemId,
                                            platform::XpcReply<std::optional<std::string>> reply) {
  if (onlyRoot("clientPasswordHashWithClientItemId:reply:"))
    inner_->clientPasswordHash(clientItemId, std::move(reply));
}

// A change that no grant can open: it uses onlyRoot, as the two password queries do, and not
// mayChange.
void AuthorizingCoreXPC::addEncryptedClientPassword(Uuid clientItemId, std::string passwordHash,
                                                    std::string password,
                                                    platform::XpcReply<bool> reply) {
  if (onlyRoot("addEncryptedClientPasswordWithClientItemId:passwordHash:password:reply:"))
    inner_->addEncryptedClientPassword(clientItemId, std::move(passwordHash), std::move(password),
                                       std::move(reply));
}

// Not gated here, because a peer without a grant must be able to ask for one. The authority
// decides, and gets the current reply beside the typed one, the same route refuse() uses.
void AuthorizingCoreXPC::authorizeRight(std::string right, std::string user, std::string password,
                                        platform::XpcReply<std::string, std::int64_t> reply) {
  authority_->authorizeRight(peer_, grant_, std::move(right), std::move(user), std::move(password),
                             std::move(reply), platform::XpcConnection::currentReply());
}

// Takes the operation as well as the right, so the authority can judge the request for that one
// operation.
void AuthorizingCoreXPC::authorizeOperation(std::string right, std::string operation,
                                            std::string user, std::string password,
                                            platform::XpcReply<bool> reply) {
  authority_->authorizeOperation(peer_, grant_, std::move(right), std::move(operation),
                                 std::move(user), std::move(password), std::move(reply),
                                 platform::XpcConnection::currentReply());
}

// Brings a token in place of a user and password; the authority judges it against this peer.
void AuthorizingCoreXPC::presentAuthorization(std::string token, platform::XpcReply<bool> reply) {
  authority_->presentAuthorization(peer_, grant_, std::move(token), std::move(reply),
                                   platform::XpcConnection::currentReply());
}

}  // namespace zv
