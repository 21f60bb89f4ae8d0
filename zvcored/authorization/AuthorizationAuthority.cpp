/*
 * Turns a checked name and password, or a token handed out earlier, into a grant on a connection.
 * Both credential calls go through check, which has the limiter do the checking and then either
 * fails the call or passes on the grant's end and the caller's start time. One of them also issues
 * a token, kept in a list under the mutex, which presentAuthorization later matches against the
 * process presenting it. Every refusal carries the same denial, and the reason goes no further
 * than the log.
 */
#include "zvcored/authorization/AuthorizationAuthority.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

#include "base/config/names/Constants.h"
#include "base/config/settings/TimingSettings.h"
#include "base/config/xpc/AuthorizationRefusal.h"
#include "base/config/xpc/CoreXPCProtocol.h"
#include "platform/directory/AdministratorsGroup.h"
#include "platform/directory/Directory.h"
#include "platform/process/ProcStat.h"

namespace zv {
namespace {

using Clock = ConnectionGrant::Clock;
constexpr std::size_t kTokenBytes = 32;

// Keeps the configured value between 1 second and the maximum: 0 becomes 1, and 900 becomes 300.
std::chrono::seconds lifetime() {
  const auto configured = std::chrono::duration_cast<std::chrono::seconds>(
      TimingSettings::seconds("authorizationLifetime", AuthorizationAuthority::kMaximumLifetime));
  return std::clamp(configured, std::chrono::seconds(1), AuthorizationAuthority::kMaximumLifetime);
}

// The process's start time, while the credentials still name it; nothing once it is gone.
std::optional<unsigned long long> startTimeOf(const platform::PeerCredentials& peer) {
  const auto text = platform::readProcEntry(peer.pid, "stat");
  const auto stat = text ? platform::parseProcStat(*text) : std::nullopt;
  // The order matters: the entry is read first and the peer confirmed afterwards. Had the pid
  // passed to another process before the read, the start time would be that process's, and this
  // check discards it.
  if (!stat || !peer.stillRunning()) return std::nullopt;
  return stat->startTime;
}

// Accepts just the form issueToken writes: 64 lower-case digits. Each pair gives one byte, so "a7"
// becomes 10, then 10 * 16 + 7 = 167. Another length or character, upper case included, gives
// nothing.
std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text) {
  if (text.size() != 2 * kTokenBytes) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    for (const char digit : text.substr(i, 2)) {
      value <<= 4;
      if (digit >= '0' && digit <= '9')
        value |= static_cast<unsigned>(digit - '0');
      else if (digit >= 'a' && digit <= 'f')
        value |= static_cast<unsigned>(digit - 'a' + 10);
      else
        return std::nullopt;
    }
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

// A plain memset on a string about to die may be optimised away; OPENSSL_cleanse is not.
void wipe(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

}  // namespace

// The rights database may be null, in which case the default group decides. The limiter is used
// without a check and must be present.
AuthorizationAuthority::AuthorizationAuthority(
    std::shared_ptr<CredentialCheckLimiter> credentials,
    std::shared_ptr<platform::AuthorizationDatabase> rights)
    : credentials_(std::move(credentials)),
      rights_(std::move(rights)),
      logger_(std::string(Constants::ZVCore::bundleID), "authorization") {}

// The call moves into the callback and is answered from there, so this returns at once without
// waiting for the delay.
void AuthorizationAuthority::refuse(platform::XpcReplySender call) {
  credentials_->afterRefusalDelay([call = std::move(call)] { call.fail(authorizationDenial()); });
}

// The right's rule names the group whose members hold it; without a definition, the agent
// right's own ("admin", the administrators group).
bool AuthorizationAuthority::holdsRight(const std::string& user, const std::string& right) const {
  std::string group(platform::AdministratorsGroup::kRecordName);
  // A damaged database may have named another group, or none: nobody holds the right.
  if (const auto fault = rights_ ? rights_->unreadable() : std::nullopt) {
    logger_.error("The rights database cannot be read, so {} is denied to {}: {}", right, user,
                  *fault);
    return false;
  }
  if (rights_) {
    if (const auto definition = rights_->rightGet(right)) {
      const auto found = definition->find("group");
      // A group entry of another type yields null and leaves the default group in place.
      const auto* name = found == definition->end() ? nullptr : found->second.as<std::string>();
      if (name) group = *name;
    }
  }
  // Account and group are both looked up in the local node. A node that cannot be opened, or
  // either record not found, means the right is not held.
  auto node = platform::directoryService().openNodeOfType(platform::DirectoryNodeType::localNodes);
  if (!node) return false;
  const auto account = platform::findRecord(**node, platform::kRecordTypeUsers, user);
  const auto members = platform::findRecord(**node, platform::kRecordTypeGroups, group);
  return account && members && platform::isMember(*account, *members);
}

// Returns the token as text, or an empty string when no random bytes could be had; nothing is
// stored then, and the caller must treat it as a refusal.
std::string AuthorizationAuthority::issueToken(const platform::PeerCredentials& caller,
                                               unsigned long long startTime,
                                               Clock::time_point end) {
  Token token{.bytes = std::vector<std::uint8_t>(kTokenBytes),
              .uid = caller.uid,
              .pid = caller.pid,
              .startTime = startTime,
              .end = end};
  if (RAND_bytes(token.bytes.data(), static_cast<int>(token.bytes.size())) != 1) return {};
  std::string text;
  // Two digits for each byte, with a leading zero where needed (10 gives "0a"), so the text has
  // the fixed length that fromHex demands.
  for (const auto byte : token.bytes) text += fmt::format("{:02x}", byte);
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  // Expired tokens are removed only when a new one is issued. The list can hold dead ones in
  // between, which is why presentAuthorization compares the end itself.
  std::erase_if(tokens_, [&](const Token& held) { return held.end <= now; });
  tokens_.push_back(std::move(token));
  return text;
}

void AuthorizationAuthority::check(const platform::PeerCredentials& caller, std::string right,
                                   std::string user, std::string password, Granted granted,
                                   platform::XpcReplySender call) {
  // An unknown right or a caller already gone is refused like a wrong password, after the
  // check and its delay, so a refusal tells nothing apart.
  const bool knownRight = right == kAgentRight;
  // Taken before the password check, which can last a while, so a token is bound to the process
  // that asked.
  const auto startTime = startTimeOf(caller);
  // Runs later, when the limiter has an outcome, so it holds copies of what it needs. It also
  // holds this object's bare pointer: the authority must outlive its pending checks.
  const auto answer = [this, caller, right, user, startTime, granted = std::move(granted),
                       call = std::move(call)](CredentialCheckLimiter::Outcome outcome) {
    if (outcome != CredentialCheckLimiter::Outcome::granted || !startTime) {
      logger_.error("Authorization for {} as {} refused to {}.", right, user, caller.text());
      return call.fail(authorizationDenial());
    }
    logger_.info("Authorization for {} as {} granted to {}.", right, user, caller.text());
    // The lifetime counts from the moment of the grant, not from the request, so a slow check does
    // not shorten it.
    granted(Clock::now() + lifetime(), *startTime);
  };
  // For an unknown right or a caller already gone the last function answers false without
  // consulting the rights or the directory, and the request ends as an ordinary refusal.
  credentials_->check(
      caller.uid, user, std::move(password), answer,
      [this, right, usable = knownRight && startTime.has_value()](const std::string& account) {
        return usable && holdsRight(account, right);
      });
}

void AuthorizationAuthority::authorizeRight(const platform::PeerCredentials& caller,
                                            std::shared_ptr<ConnectionGrant> grant,
                                            std::string right, std::string user,
                                            std::string password,
                                            platform::XpcReply<std::string, std::int64_t> reply,
                                            platform::XpcReplySender call) {
  // The call is copied into the callback and passed on as well: check fails it on a refusal, the
  // callback when no token could be made.
  check(
      caller, std::move(right), std::move(user), std::move(password),
      [this, caller, grant = std::move(grant), reply = std::move(reply), call](
          Clock::time_point end, unsigned long long startTime) {
        // The token comes before the grant, so a failure here leaves the connection as it was.
        const auto token = issueToken(caller, startTime, end);
        if (token.empty()) return call.fail(authorizationDenial());
        grant->grantUntil(end);
        reply(token, static_cast<std::int64_t>(lifetime().count()));
      },
      call);
}

void AuthorizationAuthority::authorizeOperation(const platform::PeerCredentials& caller,
                                                std::shared_ptr<ConnectionGrant> grant,
                                                std::string right, std::string operation,
                                                std::string user, std::string password,
                                                platform::XpcReply<bool> reply,
                                                platform::XpcReplySender call) {
  check(
      caller, std::move(right), std::move(user), std::move(password),
      [grant = std::move(grant), operation = std::move(operation), reply = std::move(reply)](
          Clock::time_point end, unsigned long long) {
        // Replaces whatever grant the connection had, a longer one for all operations included.
        // The start time goes unused because no token is bound to it.
        grant->grantOneCall(operation, end);
        reply(true);
      },
      std::move(call));
}

void AuthorizationAuthority::presentAuthorization(const platform::PeerCredentials& presenter,
                                                  std::shared_ptr<ConnectionGrant> grant,
                                                  std::string token, platform::XpcReply<bool> reply,
                                                  platform::XpcReplySender call) {
  // Malformed text is not answered early: it goes on to the same logged and delayed refusal as an
  // unknown token. The text is wiped as soon as it is decoded.
  const auto bytes = fromHex(token);
  wipe(token);
  const auto startTime = startTimeOf(presenter);
  std::optional<Clock::time_point> end;
  if (bytes && startTime) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (const auto& held : tokens_) {
      // Every live token is compared in full, whatever matched before.
      const bool same = CRYPTO_memcmp(held.bytes.data(), bytes->data(), kTokenBytes) == 0;
      // The bytes alone are not enough. The start time tells apart two processes that had the same
      // pid one after the other.
      if (same && held.end > now && held.uid == presenter.uid && held.pid == presenter.pid &&
          held.startTime == *startTime)
        end = held.end;
    }
  }
  if (!end) {
    logger_.error("An authorization token presented by {} was refused.", presenter.text());
    return refuse(std::move(call));
  }
  // The connection gets the token's own end, so presenting it never prolongs it: a token issued
  // for 300 seconds and presented after 200 grants the remaining 100.
  grant->grantUntil(*end);
  reply(true);
}

}  // namespace zv
