/*
 * Turns directory records into immutable account values for users and groups. Both constructors
 * take the same path: commonFields fills what the two kinds share, the constructor adds what is
 * particular to its kind, and securityIdOf comes last because it reads the id and name already
 * stored. The static list functions fetch the shared records or take records ready-made, and pass
 * them to accountsOf. An account whose identifier cannot be made stays in the list with the null
 * identifier.
 */
#include "localsecurity/accounts/LocalMacAccounts.h"

#include "base/config/identity/DirectoryRecords.h"
#include "localsecurity/LocalSecurityLog.h"
#include "localsecurity/accounts/RecordReaders.h"

namespace zv::localsecurity {
namespace {

const platform::Logger& localAccountLogger() {
  static const platform::Logger instance = localSecurityLogger(LogCategory::localAccount);
  return instance;
}

// idAttribute names the record field that holds the id: the unique id for a user, the primary
// group id for a group. The identifier, flags and password time keep their defaults here and are
// left to the constructors.
LocalAccountFields commonFields(const platform::DirectoryRecord& record, std::string hostName,
                                std::string machineName, std::string_view idAttribute) {
  LocalAccountFields fields;
  fields.hostName = std::move(hostName);
  fields.machineName = std::move(machineName);
  fields.accountName = record.name;
  // An empty comment field is no full name.
  fields.realName = DirectoryRecords::stringValue(record, platform::kAttributeRealName);
  if (fields.realName && fields.realName->empty()) fields.realName.reset();
  fields.isBuiltIn = RecordReaders::isBuiltIn(record);
  // Stays empty when no number can be read, which sends securityIdOf to the name instead.
  fields.uniqueId = RecordReaders::integerValue(record, idAttribute);
  return fields;
}

// The identifier by id (its low 32 bits) when there is one, else by name; the null identifier
// with a line when neither gives one.
template <typename ById, typename ByName>
SecurityIdentifier securityIdOf(const LocalAccountFields& fields, std::string_view kind, ById byId,
                                ByName byName) {
  // Only one way is tried: when there is an id and byId fails, the name is not used as a second
  // chance. An id of -2 is passed on as 4294967294, its low 32 bits read as unsigned.
  auto sid = fields.uniqueId ? byId(static_cast<std::uint32_t>(*fields.uniqueId))
                             : byName(fields.accountName);
  if (sid) return std::move(*sid);
  localAccountLogger().error("Error getting SID for {} {}: {}", kind, fields.accountName,
                             sid.error().description());
  return SecurityIdentifier::null();
}

// Makes one account per record in the same order, so the result has as many entries as the input.
// Account is the concrete class to build and Protocol the interface that callers see.
template <typename Account, typename Protocol>
std::vector<std::shared_ptr<const Protocol>> accountsOf(
    const std::vector<platform::DirectoryRecord>& records, const std::string& hostName,
    const std::string& machineName, const AccountIdentifiers& identifiers) {
  std::vector<std::shared_ptr<const Protocol>> accounts;
  accounts.reserve(records.size());
  for (const auto& record : records)
    accounts.push_back(std::make_shared<Account>(record, hostName, machineName, identifiers));
  return accounts;
}

}  // namespace

LocalMacUserAccount::LocalMacUserAccount(const platform::DirectoryRecord& record,
                                         std::string hostName, std::string machineName,
                                         const AccountIdentifiers& identifiers)
    : DirectoryAccount(commonFields(record, std::move(hostName), std::move(machineName),
                                    platform::kAttributeUniqueID)) {
  fields_.lastPasswordChange = RecordReaders::passwordLastSetTime(record);
  fields_.flags = RecordReaders::accountFlags(record);
  fields_.securityId = securityIdOf(
      fields_, "user", [&](std::uint32_t id) { return identifiers.forUserId(id); },
      [&](const std::string& name) { return identifiers.forUserName(name); });
}

// A record without a membership attribute gives an empty member list, not an error.
LocalMacGroupAccount::LocalMacGroupAccount(const platform::DirectoryRecord& record,
                                           std::string hostName, std::string machineName,
                                           const AccountIdentifiers& identifiers)
    : DirectoryAccount(commonFields(record, std::move(hostName), std::move(machineName),
                                    platform::kAttributePrimaryGroupID)),
      members_(DirectoryRecords::stringValues(record, platform::kAttributeGroupMembership)
                   .value_or(std::vector<std::string>{})),
      membershipRecord_{record.recordType, record.name, {}, {}, std::nullopt} {
  // An attribute the record lacks stays absent here rather than being added empty, so the reduced
  // record does not differ from the full one in these two.
  for (const auto attribute :
       {platform::kAttributePrimaryGroupID, platform::kAttributeGroupMembership})
    if (const auto found = record.attributes.find(attribute); found != record.attributes.end())
      membershipRecord_.attributes.insert(*found);
  fields_.flags = AccountFlags::group();
  fields_.securityId = securityIdOf(
      fields_, "group", [&](std::uint32_t id) { return identifiers.forGroupId(id); },
      [&](const std::string& name) { return identifiers.forGroupName(name); });
}

std::vector<std::shared_ptr<const LocalUserAccount>> LocalMacUserAccount::allUsers(
    std::shared_ptr<platform::DirectoryNode> rootNode, const std::string& hostName,
    const std::string& machineName, const AccountIdentifiers& identifiers) {
  // The accounts copy the values they keep, so they do not depend on the shared records after this
  // returns.
  return usersOf(*DirectoryRecords::sharedUsers(std::move(rootNode)), hostName, machineName,
                 identifiers);
}

std::vector<std::shared_ptr<const LocalUserAccount>> LocalMacUserAccount::usersOf(
    const std::vector<platform::DirectoryRecord>& records, const std::string& hostName,
    const std::string& machineName, const AccountIdentifiers& identifiers) {
  return accountsOf<LocalMacUserAccount, LocalUserAccount>(records, hostName, machineName,
                                                           identifiers);
}

std::vector<std::shared_ptr<const LocalGroupAccount>> LocalMacGroupAccount::allGroups(
    std::shared_ptr<platform::DirectoryNode> rootNode, const std::string& hostName,
    const std::string& machineName, const AccountIdentifiers& identifiers) {
  return accountsOf<LocalMacGroupAccount, LocalGroupAccount>(
      *DirectoryRecords::sharedGroups(std::move(rootNode)), hostName, machineName, identifiers);
}

}  // namespace zv::localsecurity
