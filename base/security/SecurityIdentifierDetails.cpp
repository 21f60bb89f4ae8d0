/*
 * Looks up the account and domain names behind a security identifier. The identifier is mapped to
 * a user ID, and that ID is searched for among the directory's users; domain() needs this lookup
 * to succeed before it compares the identifier with the machine's own.
 */
#include "base/security/SecurityIdentifierDetails.h"

#include "base/config/identity/DirectoryRecords.h"
#include "base/config/identity/SystemConfig.h"
#include "base/security/AccountSecurityIdentifiers.h"

namespace zv {
namespace {

constexpr std::string_view kUnknown = "Unknown";

std::optional<std::string> userNameOf(std::uint32_t userId) {
  const std::string id = std::to_string(userId);
  // Scans the users in order and compares IDs as text; the first match wins.
  for (const auto& record : DirectoryRecords::allUsers()) {
    if (DirectoryRecords::stringValue(record, platform::kAttributeUniqueID) == id)
      return record.name;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> SecurityIdentifierDetails::username() const {
  const auto userId = AccountSecurityIdentifiers::userId(securityIdentifier);
  if (!userId) {
    logger_->error("Could not get UID for SID {}", sidString());
    return std::nullopt;
  }
  auto name = userNameOf(*userId);
  if (!name) logger_->error("Could not get username for UID {}", *userId);
  return name;
}

std::string SecurityIdentifierDetails::domain() const {
  const auto system = SystemConfig::make();
  // A failed user lookup also logs an error here, through username().
  if (!system || !username()) return std::string(kUnknown);
  const auto machine = AccountSecurityIdentifiers::machineIdentifier();
  if (!machine) return std::string(kUnknown);
  // Accounts of this machine get the computer name, others the configured domain or "Unknown".
  if (AccountSecurityIdentifiers::isLocal(*machine, securityIdentifier))
    return system->computerNameValue();
  return system->domainNameValue().value_or(std::string(kUnknown));
}

std::optional<std::string> SecurityIdentifierDetails::machineId() {
  const auto machine = AccountSecurityIdentifiers::machineIdentifier();
  if (!machine) return std::nullopt;
  return machine->stringValue();
}

}  // namespace zv
