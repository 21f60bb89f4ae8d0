/*
 * Converts between numeric user and group ids and security identifiers. A machine identifier is
 * derived from the platform UUID, and an account's identifier is that plus one relative
 * identifier: kFirstRelativeIdentifier + 2 * id for users, and one more for groups. Users thus
 * have even offsets and groups odd ones, which lets the reverse lookups tell them apart. The
 * administrators group is the exception, with a constant identifier in both directions. The
 * overloads that take a machine identifier do the arithmetic; the others find the machine
 * identifier and directory records first.
 */
#include "base/security/AccountSecurityIdentifiers.h"

#include <openssl/evp.h>

#include <array>
#include <charconv>

#include "base/config/identity/DirectoryRecords.h"
#include "base/config/identity/IOKitRegistry.h"
#include "base/config/identity/MachineIdentityRecord.h"
#include "base/config/util/Uuid.h"
#include "platform/directory/AdministratorsGroup.h"
#include "platform/system/MachineFacts.h"

namespace zv {
namespace {

// Part of the hashed input: changing it changes every machine identifier derived here, and with it
// the account identifiers built on that, so values stored earlier would no longer match.
constexpr std::string_view kMachineSalt = "velmora-machine-sid:";
constexpr std::uint64_t kLastRelativeIdentifier = UINT32_MAX;

std::unexpected<SecurityIdentifierError> failure(std::string message) {
  return std::unexpected(SecurityIdentifierError{std::move(message)});
}

// The sum is done in 64 bits so that an overflow shows up instead of wrapping onto another
// account's number. User id 2147483648, for example, doubles to 4294967296, which is past the
// 32-bit limit and gives none.
std::optional<std::uint32_t> relativeIdentifier(std::uint32_t id, std::uint32_t offset) {
  const std::uint64_t value = std::uint64_t{AccountSecurityIdentifiers::kFirstRelativeIdentifier} +
                              offset + 2 * std::uint64_t{id};
  if (value > kLastRelativeIdentifier) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The relative identifier of an account directly below the machine identifier.
std::optional<std::uint32_t> accountRelativeIdentifier(const SecurityIdentifier& machine,
                                                       const SecurityIdentifier& account) {
  // isLocal accepts an account at any depth below the machine; here exactly one further part is
  // required.
  if (account.subauthorityCount() != machine.subauthorityCount() + 1) return std::nullopt;
  if (!AccountSecurityIdentifiers::isLocal(machine, account)) return std::nullopt;
  const std::uint64_t rid = account.relativeIdentifier();
  // The callers subtract kFirstRelativeIdentifier from the result as an unsigned number, so a
  // smaller one would wrap around to a huge id.
  if (rid < AccountSecurityIdentifiers::kFirstRelativeIdentifier) return std::nullopt;
  return static_cast<std::uint32_t>(rid);
}

// An account id: decimal digits only, in range. An empty or overlong text is no id (not 0).
std::optional<std::uint32_t> numberOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::uint32_t value = 0;
  const auto end = text->data() + text->size();
  // For an unsigned value from_chars takes no sign and no leading blank, so "-2" fails at once.
  // "12a" stops before its end, and "4294967296" is out of range.
  const auto [at, error] = std::from_chars(text->data(), end, value);
  if (text->empty() || error != std::errc() || at != end) return std::nullopt;
  return value;
}

// The administrators group's identifier, a constant.
const SecurityIdentifier& administrators() {
  // Parsed once, on first use. The dereference relies on the constant being a well-formed
  // identifier.
  static const SecurityIdentifier value =
      *SecurityIdentifier::parse(platform::AdministratorsGroup::kSecurityIdentifier);
  return value;
}

}  // namespace

AccountSecurityIdentifiers::Result AccountSecurityIdentifiers::machineIdentifier() {
  // The recorded identifier is consulted only when this process may not read the platform UUID. If
  // the record is absent or does not parse, the registry is still tried, and its error is the one
  // reported.
  if (!platform::machineFacts().mayReadPlatformUUID()) {
    if (auto recorded = MachineIdentityRecord::read(); recorded && *recorded) {
      if (auto sid = SecurityIdentifier::parse((*recorded)->machineSecurityIdentifier)) return sid;
    }
  }
  auto uuid = IOKitRegistry::platformUUID();
  if (!uuid) return failure(uuid.error().description());
  return machineIdentifier(*uuid);
}

AccountSecurityIdentifiers::Result AccountSecurityIdentifiers::machineIdentifier(
    std::string_view platformUuid) {
  const auto uuid = Uuid::fromGuidString(platformUuid);
  if (!uuid) return failure("The platform UUID \"" + std::string(platformUuid) + "\" is no UUID");
  // The hash takes the parsed UUID's own string form, not the text passed in, so different
  // spellings of the same UUID give the same identifier.
  const std::string input = std::string(kMachineSalt) + uuid->uuidString();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return failure("The machine identifier could not be computed");
  }
  auto sid = SecurityIdentifier::parse("S-1-5-21");
  // The first 12 of the 32 digest bytes become three numbers, each read with its lowest byte
  // first: bytes 01 02 00 00 give 513. The result has the form S-1-5-21-a-b-c, and a failed append
  // ends the loop and is returned as the error.
  for (size_t part = 0; part < 3 && sid; ++part) {
    std::uint32_t value = 0;
    for (size_t byte = 0; byte < 4; ++byte) {
      value |= static_cast<std::uint32_t>(digest[4 * part + byte]) << (8 * byte);
    }
    sid = sid->appending(value);
  }
  return sid;
}

std::optional<std::uint32_t> AccountSecurityIdentifiers::userRelativeIdentifier(
    std::uint32_t userId) {
  return relativeIdentifier(userId, 0);
}

std::optional<std::uint32_t> AccountSecurityIdentifiers::groupRelativeIdentifier(
    std::uint32_t groupId) {
  return relativeIdentifier(groupId, 1);
}

AccountSecurityIdentifiers::Result AccountSecurityIdentifiers::user(
    const SecurityIdentifier& machine, std::uint32_t userId) {
  const auto rid = userRelativeIdentifier(userId);
  if (!rid) return failure("User id " + std::to_string(userId) + " has no relative identifier");
  return machine.appending(*rid);
}

AccountSecurityIdentifiers::Result AccountSecurityIdentifiers::group(
    const SecurityIdentifier& machine, std::uint32_t groupId) {
  const auto rid = groupRelativeIdentifier(groupId);
  if (!rid) return failure("Group id " + std::to_string(groupId) + " has no relative identifier");
  return machine.appending(*rid);
}

// Reverses userRelativeIdentifier: an offset of 1002 from the first relative identifier is even
// and gives user id 501. An odd offset belongs to a group and gives none.
std::optional<std::uint32_t> AccountSecurityIdentifiers::userId(const SecurityIdentifier& machine,
                                                                const SecurityIdentifier& account) {
  const auto rid = accountRelativeIdentifier(machine, account);
  if (!rid || (*rid - kFirstRelativeIdentifier) % 2 != 0) return std::nullopt;
  return (*rid - kFirstRelativeIdentifier) / 2;
}

// Reverses groupRelativeIdentifier: offset 41 is odd, and (41 - 1) / 2 gives group id 20. The
// administrators' constant identifier is not handled here but in the overload that takes
// administratorsGroupId.
std::optional<std::uint32_t> AccountSecurityIdentifiers::groupId(
    const SecurityIdentifier& machine, const SecurityIdentifier& account) {
  const auto rid = accountRelativeIdentifier(machine, account);
  if (!rid || (*rid - kFirstRelativeIdentifier) % 2 != 1) return std::nullopt;
  return (*rid - kFirstRelativeIdentifier - 1) / 2;
}

AccountSecurityIdentifiers::Result AccountSecurityIdentifiers::forUserId(std::uint32_t userId) {
  auto machine = machineIdentifier();
  // The ternary carries the machine identifier's error along, so one block below adds the user id
  // to either failure.
  auto sid = machine ? user(*machine, userId) : Result(std::unexpected(machine.error()));
  if (!sid) {
    return failure("Could not get SID for user id " + std::to_string(userId) + " (" +
                   sid.error().message + ")");
  }
  return sid;
}

AccountSecurityIdentifiers::Result AccountSecurityIdentifiers::forUserName(
    const std::string& userName) {
  for (const auto& record : DirectoryRecords::allUsers()) {
    // Names are compared exactly, and only the first record with the name counts. If its id is
    // missing or unreadable the search stops and reports "no such user", the same as for an
    // unknown name.
    if (record.name != userName) continue;
    const auto uid = numberOf(DirectoryRecords::stringValue(record, platform::kAttributeUniqueID));
    if (!uid) break;
    return forUserId(*uid);
  }
  return failure("Could not get UUID for user " + userName + " (no such user)");
}

// Determines the machine identifier anew on each call; a caller with many accounts can get it once
// and use the overload that takes it.
std::optional<std::uint32_t> AccountSecurityIdentifiers::userId(const SecurityIdentifier& account) {
  const auto machine = machineIdentifier();
  if (!machine) return std::nullopt;
  return userId(*machine, account);
}

AccountSecurityIdentifiers::Result AccountSecurityIdentifiers::group(
    const SecurityIdentifier& machine, std::uint32_t groupId,
    std::optional<std::uint32_t> administratorsGroupId) {
  // An unknown administrators group id compares unequal to every number, so each group then gets
  // its ordinary machine-based identifier.
  if (groupId == administratorsGroupId) return administrators();
  return group(machine, groupId);
}

std::optional<std::uint32_t> AccountSecurityIdentifiers::groupId(
    const SecurityIdentifier& machine, const SecurityIdentifier& account,
    std::optional<std::uint32_t> administratorsGroupId) {
  // The constant identifier holds no group id, so the answer is the id passed in, which may be
  // none.
  if (account == administrators()) return administratorsGroupId;
  return groupId(machine, account);
}

std::optional<std::uint32_t> AccountSecurityIdentifiers::administratorsGroupId() {
  auto node = platform::directoryService().openNode(platform::kLocalDefaultNode);
  if (!node) return std::nullopt;
  return administratorsGroupId(**node);
}

// Works on a node that is already open, so a caller that holds one need not open it again.
std::optional<std::uint32_t> AccountSecurityIdentifiers::administratorsGroupId(
    platform::DirectoryNode& node) {
  const auto group = platform::findRecord(node, platform::kRecordTypeGroups,
                                          platform::AdministratorsGroup::kRecordName);
  if (!group) return std::nullopt;
  return numberOf(DirectoryRecords::stringValue(*group, platform::kAttributePrimaryGroupID));
}

AccountSecurityIdentifiers::Result AccountSecurityIdentifiers::forGroupId(std::uint32_t groupId) {
  auto machine = machineIdentifier();
  // The administrators group is looked up in the directory only once the machine identifier is
  // known.
  auto sid = machine ? group(*machine, groupId, administratorsGroupId())
                     : Result(std::unexpected(machine.error()));
  if (!sid) {
    return failure("Could not get SID for group id " + std::to_string(groupId) + " (" +
                   sid.error().message + ")");
  }
  return sid;
}

AccountSecurityIdentifiers::Result AccountSecurityIdentifiers::forGroupName(
    const std::string& groupName) {
  // Answered from the constant, without a directory lookup or a machine identifier.
  if (platform::AdministratorsGroup::isNamed(groupName)) return administrators();
  auto node = platform::directoryService().openNode(platform::kLocalDefaultNode);
  auto record = node ? platform::findFirstRecord(**node, platform::kRecordTypeGroups,
                                                 platform::kAttributeRecordName, groupName)
                     : std::unexpected(node.error());
  // A failed lookup lands here with its own reason. A lookup that worked but found no record
  // passes on as an empty optional and is reported below as "no such group", as is a record
  // without a readable id.
  if (!record) {
    return failure("Could not get UUID for group " + groupName + " (" + record.error().description +
                   ")");
  }
  const auto id =
      *record
          ? numberOf(DirectoryRecords::stringValue(**record, platform::kAttributePrimaryGroupID))
          : std::nullopt;
  if (!id) return failure("Could not get UUID for group " + groupName + " (no such group)");
  return forGroupId(*id);
}

std::optional<std::uint32_t> AccountSecurityIdentifiers::groupId(
    const SecurityIdentifier& account) {
  // Tested before the machine identifier is fetched, so this group resolves even where that
  // identifier cannot be determined.
  if (account == administrators()) return administratorsGroupId();
  const auto machine = machineIdentifier();
  if (!machine) return std::nullopt;
  return groupId(*machine, account);
}

// Tests whether the account's parts begin with all of the machine's. With machine S-1-5-21-1-2-3,
// the account S-1-5-21-1-2-3-1001 is local, while the machine identifier itself is not, as it has
// no further part.
bool AccountSecurityIdentifiers::isLocal(const SecurityIdentifier& machine,
                                         const SecurityIdentifier& account) {
  if (account.authority() != machine.authority()) return false;
  // Also ensures that each index in the loop exists in the account, which the dereferences rely
  // on.
  if (account.subauthorityCount() <= machine.subauthorityCount()) return false;
  for (int index = 0; index < machine.subauthorityCount(); ++index) {
    if (*account.subauthority(index) != *machine.subauthority(index)) return false;
  }
  return true;
}

}  // namespace zv
