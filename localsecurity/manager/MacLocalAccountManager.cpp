/*
 * Reads local users and groups as directory records and wraps them in account objects whose
 * identifiers derive from the machine identifier. Most changes go to platform::AccountChanges,
 * while group memberships are changed through the local directory node itself. Neither path is
 * given an administrator's credentials, so methods that act in an administrator's name must check
 * the password before they change something. Provisioning the service account builds on these same
 * methods: it creates the user, sets the password, then brings the account into shape.
 */
#include "localsecurity/manager/MacLocalAccountManager.h"

#include <string.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <unordered_set>

#include "base/config/identity/DirectoryRecords.h"
#include "base/security/AccountSecurityIdentifiers.h"
#include "localsecurity/LocalSecurityLog.h"
#include "localsecurity/accounts/LocalMacAccounts.h"
#include "localsecurity/accounts/PasswordPolicySettings.h"
#include "localsecurity/accounts/RecordLookups.h"
#include "localsecurity/passwords/PasswordGenerator.h"
#include "localsecurity/passwords/Secret.h"
#include "platform/directory/AdministratorsGroup.h"

namespace zv::localsecurity {

// Both directory nodes and the machine identifier must be at hand before an object exists, so the
// methods below use them without testing them again. The first one that fails ends the call with
// its description as the error.
std::expected<std::shared_ptr<MacLocalAccountManager>, MacLocalAccountManager::Error>
MacLocalAccountManager::make(SystemConfig systemConfig,
                             std::shared_ptr<ServiceAccount> serviceAccount,
                             std::shared_ptr<platform::AccountChanges> accountChanges,
                             std::filesystem::path accountRoot,
                             platform::DirectoryService& directory) {
  auto rootNode = directory.openNodeOfType(platform::DirectoryNodeType::localNodes);
  if (!rootNode) return std::unexpected(Error{rootNode.error().description});
  auto searchNode = directory.openNodeOfType(platform::DirectoryNodeType::authentication);
  if (!searchNode) return std::unexpected(Error{searchNode.error().description});
  // Every local account's identifier is this one followed by its relative identifier.
  auto systemSID = AccountSecurityIdentifiers::machineIdentifier();
  if (!systemSID) return std::unexpected(Error{systemSID.error().description()});
  return std::shared_ptr<MacLocalAccountManager>(new MacLocalAccountManager(
      std::move(systemConfig), std::move(serviceAccount), std::move(accountChanges),
      std::move(accountRoot), std::move(*rootNode), std::move(*searchNode), std::move(*systemSID)));
}

MacLocalAccountManager::MacLocalAccountManager(
    SystemConfig systemConfig, std::shared_ptr<ServiceAccount> serviceAccount,
    std::shared_ptr<platform::AccountChanges> accountChanges, std::filesystem::path accountRoot,
    std::shared_ptr<platform::DirectoryNode> rootNode,
    std::shared_ptr<platform::DirectoryNode> searchNode, SecurityIdentifier systemSID)
    : logger_(localSecurityLogger(LogCategory::accountManager)),
      systemConfig_(std::move(systemConfig)),
      serviceAccount_(std::move(serviceAccount)),
      accountChanges_(std::move(accountChanges)),
      accountRoot_(std::move(accountRoot)),
      rootNode_(std::move(rootNode)),
      searchNode_(std::move(searchNode)),
      systemSID_(std::move(systemSID)) {}

// The administrators group id is handed over as a function, so nothing is looked up here. The
// function holds its own share of the node, so it stays usable in account objects that outlive the
// manager.
AccountIdentifiers MacLocalAccountManager::identifiers() const {
  return AccountIdentifiers(systemSID_, [node = rootNode_] {
    return AccountSecurityIdentifiers::administratorsGroupId(*node);
  });
}

LocalAccountManager::User MacLocalAccountManager::userFrom(
    const platform::DirectoryRecord& record) const {
  return std::make_shared<LocalMacUserAccount>(record, systemConfig_.hostname(),
                                               systemConfig_.computerNameValue(), identifiers());
}

LocalAccountManager::Group MacLocalAccountManager::groupFrom(
    const platform::DirectoryRecord& record) const {
  return std::make_shared<LocalMacGroupAccount>(record, systemConfig_.hostname(),
                                                systemConfig_.computerNameValue(), identifiers());
}

LocalAccountManager::User MacLocalAccountManager::localUserAccount(const std::string& name) {
  logger_.debug("Getting account data for user {}.", name);
  if (auto record = RecordLookups::user(name, rootNode_)) return userFrom(*record);
  logger_.info("No record found for username {}", name);
  return nullptr;
}

LocalAccountManager::User MacLocalAccountManager::localUserAccount(std::int64_t userId) {
  logger_.debug("Getting account data for user with uid {}.", userId);
  if (auto record = RecordLookups::record(userId, platform::kRecordTypeUsers,
                                          platform::kAttributeUniqueID, rootNode_))
    return userFrom(*record);
  logger_.info("No record found for user with uid {}.", userId);
  return nullptr;
}

LocalAccountManager::User MacLocalAccountManager::localUserAccountWithRelativeId(
    std::int64_t relativeId) {
  logger_.debug("Getting account data for user with relativeId {}.", relativeId);
  const auto conversions = identifiers();
  // This is the machine identifier with the relative one appended as a last subauthority. If that
  // cannot be formed, the conversion is not asked and the scan below decides.
  const auto sid = systemSID_.appending(static_cast<std::uint32_t>(relativeId));
  // A relative identifier of a user of this machine names its user id; no scan follows then.
  if (const auto userId = sid ? conversions.userId(*sid) : std::nullopt)
    return localUserAccount(std::int64_t{*userId});
  // Reached when the identifier names no user id. The scan builds an object for each local user
  // and takes the first match in the directory's order.
  for (auto& user : userAccounts())
    if (user->relativeId() == relativeId) return user;
  logger_.error("Could not find local user with relativeId {}", relativeId);
  return nullptr;
}

std::vector<LocalAccountManager::User> MacLocalAccountManager::userAccounts() {
  return LocalMacUserAccount::allUsers(rootNode_, systemConfig_.hostname(),
                                       systemConfig_.computerNameValue(), identifiers());
}

LocalAccountManager::Group MacLocalAccountManager::localGroupAccount(const std::string& name) {
  logger_.debug("Getting account data for group {}.", name);
  if (auto record = RecordLookups::group(name, rootNode_)) return groupFrom(*record);
  logger_.info("No record found for group {}", name);
  return nullptr;
}

LocalAccountManager::Group MacLocalAccountManager::localGroupAccountWithRelativeId(
    std::int64_t relativeId) {
  logger_.debug("Getting account data for group with relativeId {}.", relativeId);
  // Groups have no shortcut through an id as users do: each call goes through the group list until
  // the first match.
  for (auto& group : groupAccounts())
    if (group->relativeId() == relativeId) return group;
  logger_.info("Could not find local group with relativeId {}", relativeId);
  return nullptr;
}

std::vector<LocalAccountManager::Group> MacLocalAccountManager::groupAccounts() {
  return LocalMacGroupAccount::allGroups(rootNode_, systemConfig_.hostname(),
                                         systemConfig_.computerNameValue(), identifiers());
}

LocalAccountManager::UsersAndMembers MacLocalAccountManager::usersAndMembers(
    const LocalGroupAccount& group) {
  // One reading serves both the user list and the membership test below, so the two cannot
  // disagree about which users exist.
  const auto records = DirectoryRecords::sharedUsers(rootNode_);
  UsersAndMembers found{
      LocalMacUserAccount::usersOf(*records, systemConfig_.hostname(),
                                   systemConfig_.computerNameValue(), identifiers()),
      group.members()};
  // The group's record as it was read with the account, else looked up now.
  const auto* read = dynamic_cast<const LocalMacGroupAccount*>(&group);
  // An account object made by this manager carries the record it was read from, which spares a
  // lookup and keeps the answer in step with that object. Another kind of group account is looked
  // up by its name.
  const auto record = read ? std::optional(read->membershipRecord())
                           : RecordLookups::group(group.accountName(), rootNode_);
  // Without a record neither the listed members nor a primary group can be compared, so the answer
  // is just what the account itself lists.
  if (!record) return found;
  // platform::isMember's rule, with the member lists as sets: a group may list thousands.
  std::unordered_set<std::string_view> recordMembers;
  // The set holds views into the record's strings, which is sound because the record is a constant
  // local that lives until the return.
  if (const auto listed = record->attributes.find(platform::kAttributeGroupMembership);
      listed != record->attributes.end())
    recordMembers.insert(listed->second.begin(), listed->second.end());
  // Seeded with the names already in the answer, so that a listed member is not appended a second
  // time.
  std::unordered_set<std::string> names(found.memberNames.begin(), found.memberNames.end());
  // Example: the group lists "anna", and "ben" has it as his primary group. Anna passes the
  // membership test but her name is already in the set; ben's is new and is appended, so the
  // result is anna, ben. Members found this way follow the listed ones in the order of the
  // records.
  for (const auto& user : *records)
    if ((recordMembers.contains(user.name) || platform::isPrimaryGroup(user, *record)) &&
        names.insert(user.name).second)
      found.memberNames.push_back(user.name);
  return found;
}

std::optional<GlobalPasswordPolicy> MacLocalAccountManager::globalPasswordPolicy() {
  const auto settings = PasswordPolicySettings::read(accountRoot_);
  if (!settings) {
    logger_.debug("No password settings under {}: no etc/login.defs to read.",
                  accountRoot_.string());
    return std::nullopt;
  }
  return PasswordPolicySettings::policyOf(*settings);
}

}  // namespace zv::localsecurity

namespace zv::localsecurity {
namespace {

using Code = AccountChangeError::Code;

// Both bounds of the search for a free group id; the upper one is one below the largest signed
// 32-bit number.
constexpr std::int64_t kFirstGroupId = 501;
constexpr std::int64_t kLastGroupId = 2147483646;
// The service account's range: 501 to 599 gives 99 candidates.
constexpr std::int64_t kFirstServiceUserId = 501;
constexpr std::int64_t kLastServiceUserId = 599;
// Written to follow the word "because" in AccountChangeError::description(), hence the small first
// letter and the full stop.
constexpr const char* kCredentialsRefused = "the administrator's credentials were not accepted.";

// Returning std::unexpected rather than a finished result lets one helper serve methods that
// return nothing and those that return a user, since it converts to either.
std::unexpected<AccountChangeError> failure(Code code, const std::string& name, std::string reason,
                                            std::optional<std::string> attribute = std::nullopt) {
  return std::unexpected(AccountChangeError{code, name, std::move(attribute), std::move(reason)});
}

// The counterpart of failure() for an error from the directory layer, whose code and text become
// the reason.
std::unexpected<AccountChangeError> wrapped(Code code, const std::string& name,
                                            const platform::DirectoryError& error,
                                            std::optional<std::string> attribute = std::nullopt) {
  return std::unexpected(AccountChangeError::wrapping(code, name, std::move(attribute), error));
}

}  // namespace

// The last argument asks for an administrator as well as for the right password, so an ordinary
// user's correct password is refused. Callers must ask before the change, because the change
// itself carries no credentials.
bool MacLocalAccountManager::administratorAccepted(const std::string& adminUser,
                                                   const std::string& adminPassword) {
  return accountChanges_->checkPassword(adminUser, adminPassword, true);
}

bool MacLocalAccountManager::createLocalUser(const std::string& name,
                                             const std::optional<std::string>& password,
                                             const std::optional<std::string>& homeDirectory) {
  logger_.debug("Creating the local user: {}", name);
  if (auto created = accountChanges_->createUser(name, homeDirectory); !created) {
    logger_.error("Failed to create local user {}: {}", name, created.error().description);
    return false;
  }
  // Without a password this step is skipped and the account stays as createUser() left it.
  if (password) {
    if (auto set = accountChanges_->setPassword(name, *password); !set) {
      logger_.error("Failed to set the password of the new local user {}: {}", name,
                    set.error().description);
      return false;
    }
  }
  logger_.debug("Created local user {}", name);
  return true;
}

LocalAccountManager::Changed<> MacLocalAccountManager::removeLocalUser(
    const std::string& name, const std::string& adminUser, const std::string& adminPassword) {
  // Existence is tested before the credentials, so removing a user that is already gone succeeds
  // even with a wrong administrator password, and a repeated removal does no harm.
  if (!RecordLookups::user(name)) {
    logger_.debug("Cannot remove non-existing user {}", name);
    return {};
  }
  if (!administratorAccepted(adminUser, adminPassword))
    return failure(Code::couldNotRemoveUser, name, kCredentialsRefused);
  if (auto removed = accountChanges_->removeUser(name); !removed)
    return wrapped(Code::couldNotRemoveUser, name, removed.error());
  return {};
}

LocalAccountManager::Changed<> MacLocalAccountManager::setPassword(const std::string& password,
                                                                   const std::string& accountName) {
  // Filled only if the service account exists, is valid and gives up its password. When one of the
  // three fails, it stays empty and the direct way below is taken.
  std::optional<Secret> servicePassword;
  if (serviceAccount_->exists() && serviceAccount_->isValid())
    if (auto read = serviceAccount_->password()) servicePassword.emplace(std::move(*read));
  if (servicePassword) {
    logger_.info("Secure Token support enabled. Setting password using service account.");
    // The choice is final: if the service account's credentials are refused in the other overload,
    // that failure is returned and the direct way is not tried.
    return setPassword(password, accountName, serviceAccount_->username(), servicePassword->value);
  }
  logger_.info("Secure Token support not enabled. Setting password using legacy method.");
  if (auto set = accountChanges_->setPassword(accountName, password); !set)
    return failure(Code::couldNotSetPassword, accountName,
                   "the password tool failed: " + set.error().description);
  return {};
}

LocalAccountManager::Changed<> MacLocalAccountManager::setPassword(
    const std::string& password, const std::string& accountName, const std::string& adminUser,
    const std::string& adminPassword) {
  // Must come before the change, which names only the account and the new password and so cannot
  // notice a wrong administrator.
  if (!administratorAccepted(adminUser, adminPassword))
    return failure(Code::couldNotSetPassword, accountName, kCredentialsRefused);
  if (auto set = accountChanges_->setPassword(accountName, password); !set)
    return failure(Code::couldNotSetPassword, accountName,
                   "the password tool failed: " + set.error().description);
  return {};
}

std::size_t MacLocalAccountManager::maximumPasswordLength() const {
  return accountChanges_->maximumPasswordLength();
}

std::optional<std::string> MacLocalAccountManager::storedPasswordHash(
    const std::string& accountName) {
  // The result has two layers: the outer one fails when the entry cannot be read, the inner one is
  // empty when the user has none. Callers get nothing in both cases and can tell them apart only
  // in the log.
  auto hash = accountChanges_->passwordHash(accountName);
  if (!hash) {
    logger_.error("Unable to read the stored password of {}: {}", accountName,
                  hash.error().description);
    return std::nullopt;
  }
  if (!*hash) logger_.error("The user {} has no stored password entry.", accountName);
  return std::move(*hash);
}

bool MacLocalAccountManager::acceptsPasswordHash(const std::string& hash) const {
  return accountChanges_->acceptsPasswordHash(hash);
}

// No administrator is asked for, and the text is not tested here: acceptsPasswordHash() is a
// separate question for the caller.
LocalAccountManager::Changed<> MacLocalAccountManager::restorePasswordHash(
    const std::string& accountName, const std::string& hash) {
  if (auto set = accountChanges_->setPasswordHash(accountName, hash); !set)
    return failure(Code::couldNotSetPassword, accountName,
                   "the password tool failed: " + set.error().description);
  return {};
}

LocalAccountManager::Changed<> MacLocalAccountManager::createLocalGroup(const std::string& name) {
  // An error means the ids could not be read; an empty value means the whole range is taken. With
  // 501 and 502 in use the result is 503.
  const auto groupId = accountChanges_->lowestFreeGroupId(kFirstGroupId, kLastGroupId);
  if (!groupId) return wrapped(Code::couldNotCreateGroup, name, groupId.error());
  if (!*groupId) return failure(Code::couldNotCreateGroup, name, "No available group ID");
  // The first star opens the expected result, the second the optional id inside it. The overload
  // still tests whether the name is taken.
  return createLocalGroup(name, **groupId);
}

LocalAccountManager::Changed<> MacLocalAccountManager::createLocalGroup(const std::string& name,
                                                                        std::int64_t groupId) {
  // Tested first so that a taken name gets its own code, groupAlreadyExists, which callers can
  // tell from a creation that failed for another reason.
  if (RecordLookups::group(name, rootNode_))
    return failure(Code::groupAlreadyExists, name, "The group " + name + " already exists.");
  if (auto created = accountChanges_->createGroup(name, groupId); !created)
    return wrapped(Code::couldNotCreateGroup, name, created.error());
  return {};
}

LocalAccountManager::Changed<> MacLocalAccountManager::changeMembership(
    const std::string& accountName, const std::string& group, bool add) {
  // "admin" is the administrators group, whatever its local name.
  const auto groupRecord =
      RecordLookups::group(platform::AdministratorsGroup::localNameFor(group), rootNode_);
  // The group is looked up before the user, so when both are missing the caller hears about the
  // group.
  if (!groupRecord)
    return failure(Code::noSuchGroup, group, "The group " + group + " does not exist.");
  const auto userRecord = RecordLookups::user(accountName);
  if (!userRecord)
    return failure(Code::noSuchUser, accountName, "The user " + accountName + " does not exist.");
  // Both records must be at hand, because the node works on records and not on names.
  const auto changed = add ? rootNode_->addMember(*userRecord, *groupRecord)
                           : rootNode_->removeMember(*userRecord, *groupRecord);
  // The user goes in as the name and the group as the attribute, which is how description() builds
  // its membership sentences. The group keeps the name the caller used, not the local one.
  if (!changed)
    return wrapped(add ? Code::couldNotAddUserToGroup : Code::couldNotRemoveUserFromGroup,
                   accountName, changed.error(), group);
  return {};
}

LocalAccountManager::Changed<> MacLocalAccountManager::addLocalUser(const std::string& accountName,
                                                                    const std::string& group) {
  return changeMembership(accountName, group, true);
}

LocalAccountManager::Changed<> MacLocalAccountManager::removeLocalUser(
    const std::string& accountName, const std::string& group) {
  return changeMembership(accountName, group, false);
}

void MacLocalAccountManager::enableLocalUser(const std::string& accountName) {
  if (auto enabled = accountChanges_->setDisabled(accountName, false); !enabled)
    logger_.error("Error enabling local user account {}: {}", accountName,
                  enabled.error().description);
}

void MacLocalAccountManager::disableLocalUser(const std::string& accountName) {
  if (auto disabled = accountChanges_->setDisabled(accountName, true); !disabled)
    logger_.error("Error disabling local user account {}: {}", accountName,
                  disabled.error().description);
}

bool MacLocalAccountManager::validateLocalUser(const std::string& accountName,
                                               const std::string& password) {
  // The last argument switches the administrator test off, so an ordinary user's correct password
  // passes.
  if (accountChanges_->checkPassword(accountName, password, false)) return true;
  logger_.error("Unable to validate password for user {}: the password was not accepted.",
                accountName);
  return false;
}

// The service account vouches for the change: its password must be readable and must still be
// accepted as an administrator's before the user is even looked up. An unsupported attribute is
// therefore reported only after these checks and the user lookup have passed.
LocalAccountManager::Changed<> MacLocalAccountManager::setLocalUser(const std::string& accountName,
                                                                    const std::string& property,
                                                                    const std::string& value) {
  auto read = serviceAccount_->password();
  if (!read)
    return failure(Code::couldNotSetProperty, accountName,
                   "the service account password is unavailable.", property);
  const Secret servicePassword{std::move(*read)};
  if (!administratorAccepted(serviceAccount_->username(), servicePassword.value))
    return failure(Code::couldNotSetProperty, accountName,
                   "the service account's credentials were not accepted.", property);
  auto record = RecordLookups::record(accountName, platform::kRecordTypeUsers, rootNode_);
  // Unlike the lookups that return an account, this one keeps a failed reading and a missing user
  // apart, so each gets its own reason.
  if (!record) return wrapped(Code::couldNotSetProperty, accountName, record.error(), property);
  if (!*record)
    return failure(Code::couldNotSetProperty, accountName,
                   "the user account " + accountName + " could not be found.", property);
  // Starts out as a success, so each branch below must either assign the outcome of its change or
  // return.
  std::expected<void, platform::DirectoryError> changed;
  if (property == platform::kAttributeUniqueID) {
    std::int64_t userId = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), userId);
    // The whole text must be a number that is not negative: "501" passes, "501x" stops before its
    // end, "-1" is parsed and then refused, and a number too large for 64 bits sets the error.
    if (value.empty() || error != std::errc() || end != value.data() + value.size() || userId < 0)
      return failure(Code::couldNotSetProperty, accountName, "the value is no user id.", property);
    changed = accountChanges_->setUserId(accountName, userId);
  } else if (property == platform::kAttributeRealName) {
    changed = accountChanges_->setFullName(accountName, value);
  } else if (property == kAttributeIsHidden && value == "1") {
    // Hiding works in one direction: "1" hides the user, while another value such as "0" falls
    // through to the refusal below.
    changed = accountChanges_->setHidden(accountName);
  } else {
    return failure(Code::couldNotSetProperty, accountName,
                   "the attribute cannot be changed on this system.", property);
  }
  if (!changed) return wrapped(Code::couldNotSetProperty, accountName, changed.error(), property);
  return {};
}

bool MacLocalAccountManager::isSecureTokenEnabled(const LocalUserAccount& account) {
  logger_.info("Account {} is not enabled for Secure Token: this system has none",
               account.accountName());
  return false;
}

// The password and the administrator's credentials stay unnamed because nothing here uses them.
void MacLocalAccountManager::enableSecureToken(const LocalUserAccount& account, const std::string&,
                                               const std::string&, const std::string&) {
  logger_.info(
      "Secure Token status for account {} may not have been enabled: this system has "
      "none",
      account.accountName());
}

// Takes the lowest id in the range that no user record carries: with 501 taken it gives 502, with
// the range full it gives nothing. The id is not reserved, so it should be used right away.
std::optional<std::int64_t> MacLocalAccountManager::nextAvailableUserId() {
  for (auto id = kFirstServiceUserId; id <= kLastServiceUserId; ++id)
    if (!RecordLookups::record(id, platform::kRecordTypeUsers, platform::kAttributeUniqueID))
      return id;
  return std::nullopt;
}

// The steps that can fail without leaving a trace come first: the password, the administrator's
// credentials and a free id are settled before the user is created. After creation, a failure to
// set the password takes the user away again, and once the password is set the remaining steps
// only log their troubles.
LocalAccountManager::Changed<LocalAccountManager::User> MacLocalAccountManager::makeServiceAccount(
    ServiceAccount& serviceAccount, const std::string& adminUser,
    const std::string& adminPassword) {
  const auto& name = serviceAccount.username();
  auto generated = PasswordGenerator::generateRandomPassword(14, true, true, true, true);
  if (!generated)
    return failure(Code::couldNotCreateUser, name,
                   PasswordGenerator::description(generated.error()));
  const Secret password{std::move(*generated)};
  logger_.info("Creating the service account {}", name);
  // Tested here although setPassword() tests again later, because creating the user takes no
  // credentials and would otherwise happen before they are questioned.
  if (!administratorAccepted(adminUser, adminPassword))
    return failure(Code::couldNotCreateUser, name, kCredentialsRefused);
  // Below the first id of ordinary users, so log-in screens hide it by its id as well.
  const auto userId = nextAvailableUserId();
  if (!userId) return failure(Code::couldNotCreateUser, name, "No available user ID");
  if (auto created = accountChanges_->createSystemUser(
          name, *userId, serviceAccount.homeDirectory(), serviceAccount.shell());
      !created)
    return failure(Code::couldNotCreateUser, name,
                   "useradd failed with output:\n" + created.error().description);
  logger_.info("Created service account {} with user id {}", name, *userId);
  // Read back from the local node, both to confirm that the new user can be found there and to get
  // the account object the next steps need.
  const auto account = localUserAccount(name);
  if (!account)
    return failure(Code::couldNotCreateUser, name, "Unable to provision service account");
  // This overload takes the given administrator; the other one would go through the service
  // account, which is only just being made.
  if (auto set = setPassword(password.value, name, adminUser, adminPassword); !set) {
    logger_.error("Error creating service account: {}", set.error().description());
    // Undoes the creation so that another attempt finds the name free. If this fails too, it
    // leaves only a debug line, and the caller still gets the original reason.
    if (auto removed = removeLocalUser(name, adminUser, adminPassword); !removed)
      logger_.debug("Could not remove the service account again: {}",
                    removed.error().description());
    return failure(Code::couldNotCreateUser, name, set.error().description());
  }
  // Done while the generated password is still at hand, since the call needs it in plain form.
  if (supportsSecureToken()) enableSecureToken(*account, password.value, adminUser, adminPassword);
  return updateServiceAccount(account, adminUser, adminPassword);
}

// Each step stands on its own: a failure is logged and the next one still runs, so the caller gets
// an account back in any case. Only a missing record ends the work early, with the account
// returned as it came in.
LocalAccountManager::User MacLocalAccountManager::updateServiceAccount(
    const User& account, const std::string& adminUser, const std::string& adminPassword) {
  const auto& name = account->accountName();
  const auto record = RecordLookups::user(name, rootNode_);
  if (!record) {
    logger_.debug("Couldn't retrieve OD record for service account {}; will not update", name);
    return account;
  }
  const auto uniqueId = record->attributes.find(platform::kAttributeUniqueID);
  // An id that is already there is kept, because files belong to a user id and a new one would cut
  // the account off from those it owns.
  if (uniqueId != record->attributes.end() && !uniqueId->second.empty()) {
    logger_.debug("Existing UniqueID ({}) for service account {}", uniqueId->second.front(), name);
  } else if (const auto userId = nextAvailableUserId()) {
    // Unlike the hiding step below, this change runs on the service account's own password and not
    // on the administrator passed in.
    if (auto set =
            setLocalUser(name, std::string(platform::kAttributeUniqueID), std::to_string(*userId));
        set)
      logger_.notice("Set new UniqueID ({}) for service account {}", *userId, name);
    else
      logger_.notice("Unable to update UniqueID for service account {}: {}", name,
                     set.error().description());
  }
  // The fixed record name is enough, because changeMembership() translates it into the group's
  // local name.
  if (auto added = addLocalUser(name, std::string(platform::AdministratorsGroup::kRecordName));
      !added)
    logger_.error("Unable to add service account to admin group: {}", added.error().description());
  logger_.info("Setting service account to be hidden...");
  // Calls the change directly instead of setLocalUser(), so that the administrator passed in is
  // the one who is checked.
  if (!administratorAccepted(adminUser, adminPassword))
    logger_.info("Unable to make service account {} hidden: {}", name, kCredentialsRefused);
  else if (auto hidden = accountChanges_->setHidden(name); !hidden)
    logger_.info("Unable to make service account {} hidden: {}", name, hidden.error().description);
  if (auto removed = accountChanges_->removePicture(name); !removed)
    logger_.info("Unable to remove picture for service account {}: {}", name,
                 removed.error().description);
  // Read again so that the caller sees a changed user id; if the reading finds nothing, the older
  // object is better than none.
  if (auto reread = localUserAccount(name)) return reread;
  return account;
}

}  // namespace zv::localsecurity
