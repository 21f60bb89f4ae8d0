/*
 * Applies provisioned users and then provisioned groups to the local accounts. XML texts become
 * typed contracts, and each contract is carried out on its own, so a failure is logged and the
 * next one still runs. Before an account is changed, the change is noted in the UnreportedChanges
 * object shared with the password command; changed accounts are then inventoried. settle() closes
 * the cycle once the fate of the report is known. A separate journal of unfinished users lets a
 * later request complete an account whose first password was not reported.
 */
#include "localsecurity/provision/ProvisionSecurityCommand.h"

#include <string.h>

#include <algorithm>
#include <cctype>

#include "base/config/names/DataLoadingType.h"
#include "base/contracts/model/XmlBasedContractFactory.h"
#include "base/security/SecurityUtilities.h"
#include "localsecurity/LocalSecurityLog.h"
#include "localsecurity/LocalSecurityServices.h"
#include "localsecurity/inventory/LocalAccountResources.h"
#include "localsecurity/jit/JITDatabase.h"
#include "localsecurity/provision/GroupProvisioner.h"
#include "localsecurity/server/LocalSecurityClientRequest.h"
#include "platform/directory/Directory.h"

namespace zv::localsecurity {
namespace {

using Code = ProvisionSecurityError::Code;

// The characters are taken as unsigned because std::tolower is undefined for negative values.
// Texts of different length are unequal.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Unlike a plain memset, explicit_bzero is not optimized away when the string is not read again.
// The string keeps its length and then holds zero bytes.
void wipe(std::string& secret) { explicit_bzero(secret.data(), secret.size()); }

// Parses each text and keeps the contracts of the wanted type in their given order. A text that
// does not parse, or that holds another kind of contract, is logged and left out, so the result
// may be shorter than the input or empty.
template <typename Contract>
std::vector<std::shared_ptr<const Contract>> contractsOf(const std::vector<std::string>& texts,
                                                         const platform::Logger& logger) {
  std::vector<std::shared_ptr<const Contract>> kept;
  for (const auto& text : texts) {
    auto contract = XmlBasedContractFactory::shared().makeContract(text);
    if (!contract) {
      logger.error("Could not make contract from XML string: {}", contract.error().description());
      continue;
    }
    auto typed = std::dynamic_pointer_cast<const Contract>(*contract);
    if (!typed) {
      logger.error("Contract \"{}\" ({}) not of expected type {}", (*contract)->name(),
                   (*contract)->itemId().uuidString(), Contract::kTypeName);
      continue;
    }
    kept.push_back(std::move(typed));
  }
  return kept;
}

}  // namespace

std::expected<std::unique_ptr<ProvisionSecurityCommand>, ProvisionSecurityError>
ProvisionSecurityCommand::make(DependencyContainer& services, const Uuid& policyId,
                               std::shared_ptr<const WebEncryptor> webEncryptor,
                               std::filesystem::path jitDatabaseLocation) {
  return make(
      Dependencies{
          *services.resolve<AgentConfiguration>(LocalSecurityServiceKey::agentConfiguration),
          services.resolve<EventTransporter>(LocalSecurityServiceKey::eventTransport),
          services.resolve<ClientPasswordStore>(LocalSecurityServiceKey::clientPasswordStore),
          services.resolve<LocalAccountManager>(LocalSecurityServiceKey::localAccountManager),
          services.resolve<ServiceAccount>(LocalSecurityServiceKey::serviceAccount),
          services.resolve<AccountChangeJournal>(LocalSecurityServiceKey::accountChangeJournal)},
      policyId, std::move(webEncryptor), std::move(jitDatabaseLocation));
}

std::expected<std::unique_ptr<ProvisionSecurityCommand>, ProvisionSecurityError>
ProvisionSecurityCommand::make(Dependencies dependencies, const Uuid& policyId,
                               std::shared_ptr<const WebEncryptor> webEncryptor,
                               std::filesystem::path jitDatabaseLocation) {
  // Made by the core daemon at registration, perhaps after this daemon read its configuration.
  dependencies.agentConfiguration.loadSigningItemsIfMissing();
  auto certificate = dependencies.agentConfiguration.agentCertificate();
  auto key = dependencies.agentConfiguration.agentPrivateKey();
  // Checked before the change record is set up, so a command that exists has both items, and
  // decrypted() can dereference them without a test.
  if (!certificate || !key) return std::unexpected(Error{Code::missingAgentCertificate, {}, 0});
  // The random identifier becomes the event id: the constructor hands changes->eventId() to the
  // base class, which ties the noted changes to this command's event.
  auto changes =
      std::make_shared<UnreportedChanges>(dependencies.accountChangeJournal, Uuid::random(),
                                          policyId, DataLoadingType::localSecurity());
  return std::unique_ptr<ProvisionSecurityCommand>(new ProvisionSecurityCommand(
      std::move(dependencies), policyId, std::move(webEncryptor), std::move(jitDatabaseLocation),
      std::move(certificate), std::move(key), std::move(changes)));
}

// Only the password store is moved out of `dependencies`; the other services are read again
// further down for the password command. That command receives the same `changes`, so both work on
// one record under one event id.
ProvisionSecurityCommand::ProvisionSecurityCommand(Dependencies dependencies, const Uuid& policyId,
                                                   std::shared_ptr<const WebEncryptor> webEncryptor,
                                                   std::filesystem::path jitDatabaseLocation,
                                                   std::shared_ptr<const Certificate> certificate,
                                                   std::shared_ptr<const PrivateKey> key,
                                                   std::shared_ptr<UnreportedChanges> changes)
    : LocalSecurityCommand(dependencies.agentConfiguration, dependencies.eventTransport,
                           DataLoadingType::localSecurity(), policyId, changes->eventId()),
      clientPasswordStore_(std::move(dependencies.clientPasswordStore)),
      localAccountManager_(dependencies.localAccountManager),
      webEncryptor_(webEncryptor),
      serviceAccount_(dependencies.serviceAccount),
      jitDatabaseLocation_(std::move(jitDatabaseLocation)),
      agentCertificate_(std::move(certificate)),
      agentPrivateKey_(std::move(key)),
      changes_(changes),
      randomizePasswordCommand_(std::make_unique<RandomizePasswordCommand>(
          dependencies.agentConfiguration, dependencies.eventTransport,
          dependencies.localAccountManager, dependencies.serviceAccount, webEncryptor, policyId,
          changes)),
      logger_(localSecurityLogger(LogCategory::provisionSecurity)) {}

// "Ann Lee" passes, "Lee, Ann" does not, nor does a name with a line break or a tab. An empty name
// passes.
bool ProvisionSecurityCommand::isStorableFullName(std::string_view fullName) {
  return std::ranges::none_of(
      fullName, [](unsigned char c) { return c == ',' || c == ':' || std::iscntrl(c); });
}

bool ProvisionSecurityCommand::provision(const std::vector<std::string>& users,
                                         const std::vector<std::string>& groups) {
  // Users come first because GroupProvisioner reads the user list when it is made: an account
  // created here can then be matched by a group of the same request. Both results are stored
  // before they are combined, since calling provisionGroups directly behind || would skip the
  // groups whenever a user had changed.
  const bool usersChanged =
      provisionUsers(contractsOf<ProvisionedUserResourceContract>(users, logger_));
  const bool groupsChanged =
      provisionGroups(contractsOf<ProvisionedUserGroupResourceContract>(groups, logger_));
  return usersChanged || groupsChanged;
}

bool ProvisionSecurityCommand::provisionUsers(
    const std::vector<std::shared_ptr<const ProvisionedUserResourceContract>>& contracts) {
  bool changed = false;
  for (const auto& contract : contracts) {
    auto result = provisionUser(*contract);
    if (!result) {
      logger_.error("Error provisioning user {}: {}", contract->accountName(),
                    result.error().description());
      continue;
    }
    changed = changed || *result;
  }
  return changed;
}

// Finds, finishes or creates the account, then aligns its full name and enabled state, and
// inventories it if anything changed. The result says whether there was a change. An error ends
// the work on this contract only.
std::expected<bool, ProvisionSecurityError> ProvisionSecurityCommand::provisionUser(
    const ProvisionedUserResourceContract& contract) {
  const auto& name = contract.accountName();
  // Compared without regard to case, so "Agent" is refused when the service account is "agent".
  // This comes before any lookup or journal entry.
  if (equalIgnoringCase(name, serviceAccount_->username()))
    return std::unexpected(Error{Code::cannotProvisionServiceAccount, serviceAccount_->username()});
  // A name that a tool would take for an option or split at a separator never reaches one.
  if (!platform::isSafeAccountName(name))
    return std::unexpected(Error{Code::couldNotCreateLocalUser, name});
  logger_.debug("Provisioning user {} (relative ID = {})", name, contract.relativeId());

  bool changed = false;
  std::optional<std::string> initialPassword;
  auto found = findLocalAccount(contract);
  if (!found) return std::unexpected(found.error());
  LocalAccountManager::User account = *found;
  if (account) {
    logger_.debug("Found user {} (relative ID = {})", name, contract.relativeId());
    // An existing account gets a password here only if the journal still lists it as unfinished;
    // the password of any other existing account is left as it is.
    if (changes_->journal().isUnfinishedUser(account->accountName())) {
      auto password = finishLocalAccount(contract, *account);
      if (!password) return std::unexpected(password.error());
      initialPassword = std::move(*password);
      changed = true;
    }
  } else {
    logger_.debug("Unable to find user {}; creating account", name);
    auto created = createLocalAccount(contract);
    if (!created) return std::unexpected(created.error());
    account = created->account;
    initialPassword = std::move(created->initialPassword);
    changed = true;
  }
  // Holds the optional by reference and so wipes whatever it contains at return, on each path from
  // here on. It is declared after initialPassword and therefore destroyed before it. The returns
  // above need no wipe, as nothing has been stored by then.
  struct Wipe {
    std::optional<std::string>& secret;
    ~Wipe() {
      if (secret) wipe(*secret);
    }
  } wipeOnReturn{initialPassword};

  // Both updates log their failures and go on. They set `changed` to true or leave it alone, so a
  // creation noted above is not lost.
  updateFullName(contract, *account, changed);
  updateEnabledState(contract, *account, changed);

  // The account's own name: one found by relative identifier may be named otherwise.
  const auto updated =
      changed ? localAccountManager_->localUserAccount(account->accountName()) : nullptr;
  if (!updated) {
    logger_.debug("No changes made to user {}", name);
    return changed;
  }
  logger_.debug("Changes were made to user {}. Inventorying...", updated->accountName());
  // No first password means an existing account, or a new one that could not be given any. The
  // account is then inventoried without a password report.
  if (!initialPassword) {
    inventoryChangedUser(*updated, std::nullopt);
    return true;
  }
  // If encryption fails, the account is still inventoried, without its password. Its name does not
  // reach usersGivenAFirstPassword_, so the journal keeps it as unfinished and a later request
  // gives it another password.
  auto encrypted = webEncryptor_->encrypt(*initialPassword);
  if (!encrypted) {
    inventoryChangedUser(*updated, std::nullopt);
    return std::unexpected(Error::other(encrypted.error().description()));
  }
  inventoryChangedUser(*updated, PasswordReport{*encrypted, std::nullopt});
  // Remembered only after the password went into the inventory; settle() uses the list to take
  // these accounts off the unfinished ones.
  usersGivenAFirstPassword_.push_back(updated->accountName());
  return true;
}

// Called before a change is made. Callers give up the change when this fails, so none goes ahead
// without a record of it. The group provisioner reaches it through its beforeChange callback.
std::expected<void, ProvisionSecurityError> ProvisionSecurityCommand::noteChange(
    PendingReport::AccountKind kind, const std::string& name) {
  if (auto noted = changes_->noteAccount(kind, name); !noted)
    return std::unexpected(Error::other("The change to " + name +
                                        " could not be recorded: " + noted.error().message()));
  return {};
}

void ProvisionSecurityCommand::settle(Sent sent) {
  // Unless the report was spooled, the noted changes go to undo() and the accounts stay unfinished
  // in the journal, because their first passwords have not been reported.
  if (sent != Sent::spooled) {
    changes_->undo(*localAccountManager_);
    return;
  }
  // The changes are marked as reported before the accounts are taken off the unfinished list. If
  // the process stops in between, an account is still listed and merely gets a new password later.
  changes_->reported();
  for (const auto& name : usersGivenAFirstPassword_)
    if (auto finished = changes_->journal().removeCreatedUser(name); !finished)
      logger_.error("The local user {} stays recorded as unfinished: {}", name,
                    finished.error().message());
}

// With identifier 0 the name decides, and a null result tells provisionUser to create the account.
// With any other identifier a missing account is an error: a contract asking for 501 does not lead
// to a new account under another number.
std::expected<LocalAccountManager::User, ProvisionSecurityError>
ProvisionSecurityCommand::findLocalAccount(const ProvisionedUserResourceContract& contract) {
  if (contract.relativeId() == 0)
    return localAccountManager_->localUserAccount(contract.accountName());
  auto account = localAccountManager_->localUserAccountWithRelativeId(contract.relativeId());
  if (!account)
    return std::unexpected(
        Error{Code::userAccountNotFound, contract.accountName(), contract.relativeId()});
  return account;
}

// The order matters: note the change, record the user as unfinished, create the account, give it a
// password, read it back. Both records exist before the account does, so an interruption after the
// creation leaves an account that the next request recognizes and finishes.
std::expected<ProvisionSecurityCommand::Created, ProvisionSecurityError>
ProvisionSecurityCommand::createLocalAccount(const ProvisionedUserResourceContract& contract) {
  const auto& name = contract.accountName();
  if (auto noted = noteChange(PendingReport::AccountKind::user, name); !noted)
    return std::unexpected(noted.error());
  // Unfinished until its first password is reported, whatever happens from here on.
  if (auto recorded = changes_->journal().recordCreatedUser(name); !recorded)
    return std::unexpected(Error::other("The creation of " + name +
                                        " could not be recorded: " + recorded.error().message()));
  if (!localAccountManager_->createLocalUser(name, std::nullopt, std::nullopt)) {
    logger_.debug("Creating the local user {} failed.", name);
    // A tool that wrote the account and then failed leaves a locked account behind.
    if (localAccountManager_->localUserAccount(name))
      logger_.error("The local user {} was made but not finished; the next request finishes it.",
                    name);
    else if (auto dropped = changes_->journal().removeCreatedUser(name); !dropped)
      logger_.error("The local user {} stays recorded as unfinished: {}", name,
                    dropped.error().message());
    return std::unexpected(Error{Code::couldNotCreateLocalUser, name});
  }
  // On an error the account stays in place and in the journal, so the next request takes the path
  // through finishLocalAccount.
  auto password = accountPassword(contract);
  if (!password) return std::unexpected(password.error());
  if (!*password) logger_.error("User {} got no initial password and stays locked.", name);
  // Read after the password step, so that the full name and flags compared later in provisionUser
  // are those the account has now.
  auto account = localAccountManager_->localUserAccount(name);
  if (!account) {
    // The password has not been handed to the caller yet, so the caller's wipe on return would not
    // cover it.
    if (*password) wipe(**password);
    return std::unexpected(Error{Code::couldNotCreateLocalUser, name});
  }
  return Created{std::move(account), std::move(*password)};
}

// Repeats the password half of a creation for an account that already exists. The journal entry is
// left in place; only settle() removes it, once the password has been reported.
std::expected<std::optional<std::string>, ProvisionSecurityError>
ProvisionSecurityCommand::finishLocalAccount(const ProvisionedUserResourceContract& contract,
                                             const LocalUserAccount& account) {
  const auto& name = account.accountName();
  logger_.notice(
      "Finishing the local user {}: it was made earlier and has no reported first "
      "password yet.",
      name);
  if (auto noted = noteChange(PendingReport::AccountKind::user, name); !noted)
    return std::unexpected(noted.error());
  auto password = accountPassword(contract);
  if (password && !*password)
    logger_.error("User {} got no initial password and stays locked.", name);
  return password;
}

// Expects text encrypted for the agent's certificate, as UTF-16 little-endian. A failure is logged
// and returned as nothing, which accountPassword answers with a random password.
std::optional<std::string> ProvisionSecurityCommand::decrypted(const std::string& encrypted) const {
  auto password = SecurityUtilities::decrypt(encrypted, *agentCertificate_, *agentPrivateKey_,
                                             TextEncoding::Utf16LittleEndian);
  if (!password) {
    logger_.error("Could not decrypt the provided password: {}", password.error().description());
    return std::nullopt;
  }
  return std::move(*password);
}

// Chooses the source of the first password: randomization options in the contract, else the
// provided password from the local store, else the same from the server, with a default random
// password as the fallback. The result has three outcomes: an error ends the work on this user, an
// empty value leaves the account without a password while provisioning goes on, and a value is the
// password the account now has.
std::expected<std::optional<std::string>, ProvisionSecurityError>
ProvisionSecurityCommand::accountPassword(const ProvisionedUserResourceContract& contract) {
  const auto random = [&] {
    logger_.debug(
        "There was not a provided password or initial randomization options, using a random "
        "password.");
    return randomizeInitialPassword(std::nullopt, contract);
  };
  // Options take precedence over a provided password. The flags are passed as lowercase,
  // uppercase, symbols, numbers, which is not the order generateRandomPassword takes them in. If
  // the options yield no password, the defaults are tried.
  if (const auto& options = contract.initialPasswordRandomizationOptions()) {
    logger_.debug("Using a random password given the options in the contract");
    // The contract names the account it is about, whatever its options say.
    const RandomizePasswordParameters parameters(
        contract.relativeId(), contract.accountName(), options->passwordLength(),
        options->requireChangeAuthorization(), options->useLowercase(), options->useUppercase(),
        options->useSymbols(), options->useNumbers());
    if (auto password = randomizeInitialPassword(parameters, contract)) return password;
    return random();
  }
  // An empty hash means that the contract provides no password, so neither the store nor the
  // server is asked.
  if (contract.passwordHash().empty()) return random();

  const auto& itemId = contract.itemId();
  const auto storedHash = clientPasswordStore_->clientPasswordHash(itemId);
  const bool hashStored = storedHash && !storedHash->empty();
  logger_.debug("Password hash for managed account '{}' {} found in local store",
                contract.accountName(), hashStored ? "was" : "was not");
  // Equal hashes mean that the stored password is the one this contract means. If the store holds
  // hash A and the contract names B, the password has changed, and the server is asked for the new
  // one.
  if (hashStored && *storedHash == contract.passwordHash()) {
    auto stored = clientPasswordStore_->encryptedClientPassword(itemId);
    if (!stored) return std::unexpected(Error::other(stored.error().description));
    // A hash stored without its password is no use here, and the code goes on to the server.
    if (*stored) {
      auto password = decrypted(**stored);
      if (!password) return random();
      return applyProvidedPassword(contract, std::move(*password));
    }
  }

  auto client = LocalSecurityClientRequest::make(agentConfiguration());
  if (!client) {
    logger_.error("Could not request the password of {}: {}", contract.accountName(),
                  client.error().description());
    return random();
  }
  auto fetched = client->requestPassword(agentConfiguration().agentId(), itemId);
  if (!fetched) {
    logger_.error("Could not request the password of {}: {}", contract.accountName(),
                  fetched.error().description());
    return random();
  }
  // The password is stored still encrypted, as the server sent it, together with the contract's
  // hash. The next request with that hash is then answered by the comparison above without asking
  // the server.
  auto cached =
      clientPasswordStore_->addEncryptedClientPassword(itemId, contract.passwordHash(), *fetched);
  // A failed call to the store ends this user with an error, whereas a mere refusal to keep the
  // password does not.
  if (!cached) return std::unexpected(Error::other(cached.error().description));
  // The store is only a cache here: the password the server gave is still good.
  if (!*cached)
    logger_.error("The client password store did not keep the password of {}; going on.",
                  contract.accountName());
  auto password = decrypted(*fetched);
  if (!password) return random();
  return applyProvidedPassword(contract, std::move(*password));
}

// Returns the password only if the account really has it, so that a password which was not set is
// not reported. After a failure accountPassword passes the empty result on and does not try a
// random password instead.
std::optional<std::string> ProvisionSecurityCommand::applyProvidedPassword(
    const ProvisionedUserResourceContract& contract, std::string password) {
  logger_.debug("Using the provided password.");
  if (auto set = localAccountManager_->setPassword(password, contract.accountName()); !set) {
    logger_.error("Unable to set password for account '{}': {}", contract.accountName(),
                  set.error().description());
    // The account does not have it: nothing to record as its password.
    wipe(password);
    return std::nullopt;
  }
  return password;
}

std::optional<std::string> ProvisionSecurityCommand::randomizeInitialPassword(
    const std::optional<RandomizePasswordParameters>& parameters,
    const ProvisionedUserResourceContract& contract) {
  // Without parameters the account's identifier and name from the contract are used, with the
  // constructor's defaults for the rest.
  return randomizePasswordCommand_->randomizePassword(parameters.value_or(
      RandomizePasswordParameters(contract.relativeId(), contract.accountName())));
}

// A contract without a full name leaves the present one alone, and an equal name is no change.
// Failures are only logged, so a name that cannot be set does not keep the account from being
// provisioned.
void ProvisionSecurityCommand::updateFullName(const ProvisionedUserResourceContract& contract,
                                              const LocalUserAccount& account, bool& changed) {
  const auto& fullName = contract.accountFullName();
  if (!fullName || account.realName() == fullName) return;
  const auto failed = [&](const std::string& why) {
    logger_.error("Unable to update full name for user {}: {}", contract.accountName(), why);
  };
  if (!isStorableFullName(*fullName))
    return failed("a full name cannot hold \",\", \":\" or a control character.");
  // Noted only after the comparisons and the check above, so a name that is unchanged or refused
  // leaves no entry behind.
  if (auto noted = noteChange(PendingReport::AccountKind::user, account.accountName()); !noted)
    return failed(noted.error().description());
  if (auto set = localAccountManager_->setLocalUser(
          account.accountName(), std::string(platform::kAttributeRealName), *fullName);
      !set)
    return failed(set.error().description());
  changed = true;
}

// Of all the flags only the disabled state is carried over to the account. A value of -1 becomes
// 4294967295, with all 32 bits set, and so asks for a disabled account.
void ProvisionSecurityCommand::updateEnabledState(const ProvisionedUserResourceContract& contract,
                                                  const LocalUserAccount& account, bool& changed) {
  // The server's flags are a 32-bit pattern; a negative value is that pattern too.
  const AccountFlags wanted(static_cast<std::uint32_t>(contract.accountFlags()));
  const auto current = account.flags();
  if (current == wanted) return;
  const bool wantDisabled = wanted.contains(AccountFlags::accountDisable);
  const bool isDisabled = current.contains(AccountFlags::accountDisable);
  // Flags may differ in other bits while the disabled state agrees. Nothing is changed then, so
  // nothing is noted either, and the last branch below only logs it.
  if (wantDisabled != isDisabled) {
    if (auto noted = noteChange(PendingReport::AccountKind::user, account.accountName()); !noted) {
      logger_.error("Unable to change the enabled state of user {}: {}", account.accountName(),
                    noted.error().description());
      return;
    }
  }
  if (wantDisabled && !isDisabled) {
    localAccountManager_->disableLocalUser(account.accountName());
    changed = true;
  } else if (!wantDisabled && isDisabled) {
    localAccountManager_->enableLocalUser(account.accountName());
    changed = true;
  } else {
    logger_.debug("Not changing account enabled/disabled status.");
  }
}

// Works through the groups in their given order. As with users, a failed group is logged and does
// not stop the ones after it.
bool ProvisionSecurityCommand::provisionGroups(
    const std::vector<std::shared_ptr<const ProvisionedUserGroupResourceContract>>& contracts) {
  bool changed = false;
  for (const auto& contract : contracts) {
    auto result = provisionGroup(*contract);
    if (!result) {
      logger_.error("Error provisioning group \"{}\": {}", contract->accountName(),
                    result.error().description());
      continue;
    }
    changed = changed || *result;
  }
  return changed;
}

std::expected<bool, ProvisionSecurityError> ProvisionSecurityCommand::provisionGroup(
    const ProvisionedUserGroupResourceContract& contract) {
  logger_.debug("Provisioning group {}", contract.accountName());
  std::unique_ptr<JITDatabase> jitDatabase;
  std::error_code error;
  // The error_code overload returns false instead of throwing when the path cannot be examined. A
  // missing file only means that no member is protected by it, but one that exists and cannot be
  // opened fails the group: exact membership could otherwise remove members it manages.
  if (std::filesystem::exists(jitDatabaseLocation_, error)) {
    auto opened = JITDatabase::open(jitDatabaseLocation_);
    if (!opened) return std::unexpected(Error::other(opened.error().description()));
    jitDatabase = std::move(*opened);
  } else {
    logger_.info("JIT database not found at {} -- JIT group membership will not be evaluated.",
                 jitDatabaseLocation_.string());
  }
  // The callback captures `this` and the provisioner refers to `contract`; both stay valid because
  // the provisioner does not outlive this function. It takes over the opened database, which is
  // why the file is opened anew for each group.
  auto made = GroupProvisioner::make(contract, localAccountManager_, std::move(jitDatabase),
                                     [this](const std::string& group) {
                                       return noteChange(PendingReport::AccountKind::group, group);
                                     });
  if (!made) return std::unexpected(made.error());
  auto& provisioner = **made;

  logger_.debug("Processing built-in users.");
  // The order of the six passes decides conflicts, as a later match replaces an earlier one. A
  // member on both the built-in exclude list and the provisioned include list therefore stays. If
  // an include pass fails, the function returns before updateGroupMembers(), so no member is
  // removed on the strength of an incomplete table.
  if (auto included = provisioner.matchIncluded(matchable(contract.includeBuiltinUsers()));
      !included)
    return std::unexpected(included.error());
  provisioner.matchExcluded(matchable(contract.excludeBuiltinUsers()));
  provisioner.matchIgnored(matchable(contract.ignoreBuiltinUsers()));
  logger_.debug("Processing provisioned users.");
  if (auto included = provisioner.matchIncluded(matchable(contract.includeProvisionedUsers()));
      !included)
    return std::unexpected(included.error());
  provisioner.matchExcluded(matchable(contract.excludeProvisionedUsers()));
  provisioner.matchIgnored(matchable(contract.ignoreProvisionUsers()));
  provisioner.updateGroupMembers();

  // The group is read again so that the inventory shows its members after the additions and
  // removals. It is looked up by the provisioner's name, which is the group's own and may differ
  // from the contract's when the group was found by identifier.
  const auto group = provisioner.groupWasUpdated()
                         ? localAccountManager_->localGroupAccount(provisioner.groupName())
                         : nullptr;
  if (!group) {
    logger_.debug("No changes made to group {}.", provisioner.groupName());
    return provisioner.groupWasUpdated();
  }
  logger_.debug("Changes were made to group {}. Inventorying...", provisioner.groupName());
  inventoryChangedGroup(*group, *localAccountManager_);
  return true;
}

}  // namespace zv::localsecurity
