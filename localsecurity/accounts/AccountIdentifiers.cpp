/*
 * Turns user and group ids or names into security identifiers, and identifiers back into user ids,
 * by passing each request to the shared identifier rule with this machine's identifier where ids
 * are involved. The only state that changes after construction is the cached administrators group
 * id, which group ids need and which user conversions touch only when a reverse lookup fails.
 */
#include "localsecurity/accounts/AccountIdentifiers.h"

#include "base/security/AccountSecurityIdentifiers.h"
#include "localsecurity/LocalSecurityLog.h"

namespace zv::localsecurity {
namespace {

const platform::Logger& membershipLogger() {
  static const platform::Logger instance = localSecurityLogger(LogCategory::membership);
  return instance;
}

}  // namespace

AccountIdentifiers::AccountIdentifiers(SecurityIdentifier machine)
    : AccountIdentifiers(std::move(machine), AdministratorsGroupIdLookup([] {
                           return AccountSecurityIdentifiers::administratorsGroupId();
                         })) {}

std::optional<std::uint32_t> AccountIdentifiers::administratorsGroupId() const {
  // The outer optional tells whether the lookup ran, the inner one what it found, so a machine
  // without the group is not searched again. An id given at construction fills the outer one, and
  // the empty lookup_ is then never called.
  if (!administratorsGroupId_) administratorsGroupId_.emplace(lookup_());
  return *administratorsGroupId_;
}

AccountIdentifiers::Result AccountIdentifiers::forUserId(std::uint32_t userId) const {
  return AccountSecurityIdentifiers::user(machine_, userId);
}

AccountIdentifiers::Result AccountIdentifiers::forGroupId(std::uint32_t groupId) const {
  return AccountSecurityIdentifiers::group(machine_, groupId, administratorsGroupId());
}

AccountIdentifiers::Result AccountIdentifiers::forUserName(const std::string& userName) const {
  return AccountSecurityIdentifiers::forUserName(userName);
}

AccountIdentifiers::Result AccountIdentifiers::forGroupName(const std::string& groupName) const {
  return AccountSecurityIdentifiers::forGroupName(groupName);
}

std::optional<std::uint32_t> AccountIdentifiers::userId(const SecurityIdentifier& account) const {
  if (auto user = AccountSecurityIdentifiers::userId(machine_, account)) return user;
  // The group check only chooses which line is logged; the result is nothing either way.
  if (AccountSecurityIdentifiers::groupId(machine_, account, administratorsGroupId()))
    membershipLogger().error("Could not get UID for UUID {}", account.stringValue());
  else
    membershipLogger().error("Could not get UUID for SID {}", account.stringValue());
  return std::nullopt;
}

}  // namespace zv::localsecurity
