#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/security/SecurityIdentifier.h"

namespace zv::localsecurity {

// The security identifiers of this machine's local accounts, by the agent's one rule
// (AccountSecurityIdentifiers) under a machine identifier found once: a user or group id, or a
// name, to its identifier, and an identifier back to a user id. The administrators group is
// "S-1-5-32-544"; its group id is looked up the first time a group's identifier needs it, so
// that reading users never reads the groups.
class AccountIdentifiers {
 public:
  using Result = SecurityIdentifier::Result;
  using AdministratorsGroupIdLookup = std::function<std::optional<std::uint32_t>()>;

  // The administrators group looked up on the local node.
  explicit AccountIdentifiers(SecurityIdentifier machine);
  AccountIdentifiers(SecurityIdentifier machine, std::optional<std::uint32_t> administratorsGroupId)
      : machine_(std::move(machine)),
        administratorsGroupId_(std::in_place, administratorsGroupId) {}
  AccountIdentifiers(SecurityIdentifier machine, AdministratorsGroupIdLookup lookup)
      : machine_(std::move(machine)), lookup_(std::move(lookup)) {}

  const SecurityIdentifier& machine() const { return machine_; }

  Result forUserId(std::uint32_t userId) const;
  Result forGroupId(std::uint32_t groupId) const;
  // The account of that name in the local account directory.
  Result forUserName(const std::string& userName) const;
  Result forGroupName(const std::string& groupName) const;
  // The user id an identifier names, or nothing with a line: one for an identifier that names
  // no account of this machine, another for one that names a group.
  std::optional<std::uint32_t> userId(const SecurityIdentifier& account) const;

 private:
  std::optional<std::uint32_t> administratorsGroupId() const;

  SecurityIdentifier machine_;
  AdministratorsGroupIdLookup lookup_;
  // Once looked up: the id, or nothing when the machine has no such group.
  mutable std::optional<std::optional<std::uint32_t>> administratorsGroupId_;
};

}  // namespace zv::localsecurity
