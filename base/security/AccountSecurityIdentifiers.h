#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/security/SecurityIdentifier.h"
#include "platform/directory/Directory.h"

namespace zv {

// The one rule by which every process of the agent names this machine and its local accounts
// with security identifiers, so that registration, the local security daemon and the event
// processor always agree:
//
// - The machine identifier is "S-1-5-21-A-B-C". A, B and C are the first twelve bytes of the
//   SHA-256 digest of "velmora-machine-sid:" followed by the platform UUID in upper-case text,
//   read as three 32-bit little-endian numbers. The platform UUID is stable for the machine
//   and is never the raw machine id, so neither is the identifier.
// - A local user id u has the relative identifier 1000 + 2u, a local group id g has
//   1001 + 2g: users even, groups odd, so the two never meet. An id whose relative identifier
//   would not fit in 32 bits has no identifier.
// - An account identifier is the machine identifier followed by exactly one relative
//   identifier; reading back undoes the same arithmetic, and any other identifier names no
//   local account.
// - One group stands outside the arithmetic: the administrators group (AdministratorsGroup) is
//   "S-1-5-32-544", by its group id and by its name, and that identifier reads back as its id.
class AccountSecurityIdentifiers {
 public:
  using Result = std::expected<SecurityIdentifier, SecurityIdentifierError>;

  static constexpr std::uint32_t kFirstRelativeIdentifier = 1000;

  // The machine identifier from the machine's platform UUID; fails when it cannot be read. A
  // process that may not read the machine's own UUID takes the identifier the core daemon
  // recorded (MachineIdentityRecord) while there is one.
  static Result machineIdentifier();
  static Result machineIdentifier(std::string_view platformUuid);

  static std::optional<std::uint32_t> userRelativeIdentifier(std::uint32_t userId);
  static std::optional<std::uint32_t> groupRelativeIdentifier(std::uint32_t groupId);

  // The identifiers of a user or group id under a machine identifier.
  static Result user(const SecurityIdentifier& machine, std::uint32_t userId);
  static Result group(const SecurityIdentifier& machine, std::uint32_t groupId);

  // The user (group) id an identifier stands for under the machine identifier, or nothing.
  static std::optional<std::uint32_t> userId(const SecurityIdentifier& machine,
                                             const SecurityIdentifier& account);
  static std::optional<std::uint32_t> groupId(const SecurityIdentifier& machine,
                                              const SecurityIdentifier& account);

  // The same for a group with the administrators group's case, given its group id (none when
  // the machine has no such group).
  static Result group(const SecurityIdentifier& machine, std::uint32_t groupId,
                      std::optional<std::uint32_t> administratorsGroupId);
  static std::optional<std::uint32_t> groupId(const SecurityIdentifier& machine,
                                              const SecurityIdentifier& account,
                                              std::optional<std::uint32_t> administratorsGroupId);
  // The administrators group's id in the local account directory (or on a node of it), or
  // nothing.
  static std::optional<std::uint32_t> administratorsGroupId();
  static std::optional<std::uint32_t> administratorsGroupId(platform::DirectoryNode& node);

  // The same on this machine, from its machine identifier. A user id without an identifier, or
  // a machine whose identifier cannot be made, fails; nothing goes on with a made-up value.
  static Result forUserId(std::uint32_t userId);
  // The user of that record name in the local account directory.
  static Result forUserName(const std::string& userName);
  static std::optional<std::uint32_t> userId(const SecurityIdentifier& account);
  static Result forGroupId(std::uint32_t groupId);
  // The group of that record name in the local account directory; the administrators group by
  // any of its names without a lookup.
  static Result forGroupName(const std::string& groupName);
  static std::optional<std::uint32_t> groupId(const SecurityIdentifier& account);

  // True when the identifier lies below the machine identifier, compared sub-authority by
  // sub-authority: "S-1-5-21-1-2-30" is not below "S-1-5-21-1-2-3".
  static bool isLocal(const SecurityIdentifier& machine, const SecurityIdentifier& account);
};

}  // namespace zv
