/*
 * Gives a local account a new random password and reports the change to the server with the
 * password encrypted. randomizePassword() finds the account, generates and encrypts the password
 * and, if asked to, gets the server's authorization, all before the account is touched.
 * changePassword() then notes the change in the journal, sets the password and records the new
 * hash; a Secure Token and the inventory report follow. Once the event was sent or failed to be,
 * settle() must be called: it keeps the changes or undoes them. The journal entries and the event
 * share one identifier, taken from the UnreportedChanges object.
 */
#include "localsecurity/randomize/RandomizePasswordCommand.h"

#include <string.h>

#include <algorithm>
#include <cctype>

#include "base/config/names/DataLoadingType.h"
#include "localsecurity/LocalSecurityLog.h"
#include "localsecurity/LocalSecurityServices.h"
#include "localsecurity/inventory/LocalAccountResources.h"
#include "localsecurity/server/LocalSecurityClientRequest.h"

namespace zv::localsecurity {
namespace {

// Compares byte by byte, so "Admin" equals "admin" while "admin" and "admin2" differ by length.
// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

// The second form shows both values as the request gave them, so a request by identifier alone
// reads: The specified user "" (502) isn't a valid local user account.
std::string RandomizePasswordCommand::Error::description() const {
  if (code == Code::unspecifiedLocalUserAccount)
    return "Neither the relative ID nor the name of the local user account was specified.";
  return "The specified user \"" + name + "\" (" + std::to_string(relativeId) +
         ") isn't a valid local user account.";
}

// Draws a fresh event identifier for each command and gives it to the UnreportedChanges, from
// which the constructor reads it back. The configuration goes in as a reference and is used again
// while randomizing, so it must outlive the command.
std::unique_ptr<RandomizePasswordCommand> RandomizePasswordCommand::make(
    DependencyContainer& services, const Uuid& policyId,
    std::shared_ptr<const WebEncryptor> webEncryptor) {
  auto changes = std::make_shared<UnreportedChanges>(
      services.resolve<AccountChangeJournal>(LocalSecurityServiceKey::accountChangeJournal),
      Uuid::random(), policyId, DataLoadingType::localSecurity());
  return std::make_unique<RandomizePasswordCommand>(
      *services.resolve<AgentConfiguration>(LocalSecurityServiceKey::agentConfiguration),
      services.resolve<EventTransporter>(LocalSecurityServiceKey::eventTransport),
      services.resolve<LocalAccountManager>(LocalSecurityServiceKey::localAccountManager),
      services.resolve<ServiceAccount>(LocalSecurityServiceKey::serviceAccount),
      std::move(webEncryptor), policyId, std::move(changes));
}

// `changes` must not be null: its eventId() is read for the base class, which is initialized
// before the parameter is moved into changes_.
RandomizePasswordCommand::RandomizePasswordCommand(
    AgentConfiguration& agentConfiguration, std::shared_ptr<const EventTransporter> eventTransport,
    std::shared_ptr<LocalAccountManager> localAccountManager,
    std::shared_ptr<ServiceAccount> serviceAccount,
    std::shared_ptr<const WebEncryptor> webEncryptor, const Uuid& policyId,
    std::shared_ptr<UnreportedChanges> changes, PasswordGenerator::RandomSource random)
    : LocalSecurityCommand(agentConfiguration, std::move(eventTransport),
                           DataLoadingType::localSecurity(), policyId, changes->eventId()),
      localAccountManager_(std::move(localAccountManager)),
      serviceAccount_(std::move(serviceAccount)),
      webEncryptor_(std::move(webEncryptor)),
      changes_(std::move(changes)),
      random_(std::move(random)),
      agentId_(agentConfiguration.agentId()),
      logger_(localSecurityLogger(LogCategory::randomizePassword)) {}

std::expected<LocalAccountManager::User, RandomizePasswordCommand::Error>
RandomizePasswordCommand::requestedLocalUserAccount(
    const RandomizePasswordParameters& parameters) const {
  LocalAccountManager::User account;
  // A relative identifier other than 0 wins and the name is then not looked at: 502 with the name
  // "anna" looks up 502, whoever that is. 0 counts as not given, and then the name must not be
  // empty.
  if (parameters.relativeId() != 0)
    account = localAccountManager_->localUserAccountWithRelativeId(parameters.relativeId());
  else if (parameters.accountName().empty())
    return std::unexpected(Error{Error::Code::unspecifiedLocalUserAccount, {}, 0});
  else
    account = localAccountManager_->localUserAccount(parameters.accountName());
  if (!account)
    return std::unexpected(Error{Error::Code::invalidLocalUserAccount, parameters.accountName(),
                                 parameters.relativeId()});
  return account;
}

// Returns the new password in plain text, which the caller must wipe, or nothing when a step
// before or during the change failed.
std::optional<std::string> RandomizePasswordCommand::randomizePassword(
    const RandomizePasswordParameters& parameters) {
  const auto& serviceName = serviceAccount_->username();
  const auto refuseServiceAccount = [&] {
    logger_.info("Randomizing password for service account {} is not allowed.", serviceName);
    return std::nullopt;
  };
  // Checked before the lookup, so a request that names the service account is refused even if its
  // relative identifier belongs to another account.
  if (equalIgnoringCase(parameters.accountName(), serviceName)) return refuseServiceAccount();
  logger_.info("Randomizing password for account {} ({}).", parameters.accountName(),
               parameters.relativeId());
  logger_.debug(
      "Relative ID: {}\nAccount Name: {}\nPassword Length: {}\nRequire Change Authorization: "
      "{}\nUse Lower Case: {}\nUse Upper Case: {}\nUse Symbols: {}\nUse Numbers: {}",
      parameters.relativeId(), parameters.accountName(), parameters.passwordLength(),
      parameters.requireChangeAuthorization(), parameters.useLowercase(), parameters.useUppercase(),
      parameters.useSymbols(), parameters.useNumbers());

  auto account = requestedLocalUserAccount(parameters);
  if (!account) {
    logger_.error("Couldn't get local user account: {}", account.error().description());
    return std::nullopt;
  }
  // The account a relative identifier names may be the service account as well.
  if (equalIgnoringCase((*account)->accountName(), serviceName)) return refuseServiceAccount();

  // A password the account files cannot hold is never generated, nor shown to the server.
  const auto longest = localAccountManager_->maximumPasswordLength();
  // The limit itself is allowed: with a longest of 20, a length of 20 passes and 21 is refused.
  if (parameters.passwordLength() > static_cast<std::int64_t>(longest)) {
    logger_.error(
        "Couldn't generate password: A password of {} characters is longer than the {} this "
        "machine can store.",
        parameters.passwordLength(), longest);
    return std::nullopt;
  }
  auto generated = PasswordGenerator::generateRandomPassword(
      parameters.passwordLength(), parameters.useUppercase(), parameters.useLowercase(),
      parameters.useNumbers(), parameters.useSymbols(), random_);
  if (!generated) {
    logger_.error("Couldn't generate password: {}",
                  PasswordGenerator::description(generated.error()));
    return std::nullopt;
  }
  std::string password = std::move(*generated);
  // Ends the failure paths from here on: it overwrites the plain text with explicit_bzero, which
  // the compiler may not drop as a dead store, and gives back the empty result to return.
  const auto wipe = [&password] {
    explicit_bzero(password.data(), password.size());
    return std::nullopt;
  };
  // Encrypted before anything changes, since the authorization request, the journal and the report
  // all carry this form. A failure here leaves the account with its old password.
  auto encrypted = webEncryptor_->encrypt(password);
  if (!encrypted) {
    logger_.error("Couldn't encrypt password: {}", encrypted.error().description());
    return wipe();
  }

  // Stays empty when no authorization was required; the journal entry and the report then carry no
  // change identifier.
  std::optional<Uuid> passwordChangeId;
  if (parameters.requireChangeAuthorization()) {
    logger_.debug("Requesting change authorization.");
    logger_.info("Change authorization was requested.");
    // The server is asked before the password is set, so an unreachable server or a refused
    // request ends the command with the account unchanged.
    auto client = LocalSecurityClientRequest::make(agentConfiguration());
    if (!client) {
      logger_.error("Change authorization request failed: {}", client.error().description());
      return wipe();
    }
    // The relative identifier comes from the account that was found, because the request's own is
    // 0 when it went by name.
    const PasswordChangeRequest request(
        *encrypted, LocalAccountIdentifiers::webEncryptionProvider(), (*account)->relativeId());
    auto changeId = client->requestPasswordChangeAuthority(agentId_, request);
    if (!changeId) {
      logger_.error("Error executing RandomizePasswordCommand: {}", changeId.error().description());
      return wipe();
    }
    logger_.info("Received change request: {}", changeId->uuidString());
    passwordChangeId = *changeId;
  } else {
    logger_.debug("Not requesting change authorization.");
  }

  // The found account's own name, since the request's may be empty when it went by relative
  // identifier.
  const auto& name = (*account)->accountName();
  if (!changePassword(name, password, *encrypted, passwordChangeId)) return wipe();
  // Done after the change because enabling the token takes the account's new password. Its outcome
  // is not passed back, so the password change stands and is reported either way.
  if (localAccountManager_->supportsSecureToken()) addSecureToken(**account, password);

  // Read again for the new last change; an account gone meanwhile is reported as it was found.
  auto updated = localAccountManager_->localUserAccount(name);
  if (!updated) {
    logger_.error("Could not read local user {} again after its password change.", name);
    updated = *account;
  }
  // Pairs the account with its encrypted password and the change identifier, so the server gets
  // both in one report.
  inventoryChangedUser(*updated, PasswordReport{*encrypted, passwordChangeId});
  return password;
}

bool RandomizePasswordCommand::changePassword(const std::string& accountName,
                                              const std::string& password,
                                              const std::string& encrypted,
                                              const std::optional<Uuid>& passwordChangeId) {
  // Recorded first: a change that could not be put back or reported must not be made.
  auto previous = localAccountManager_->storedPasswordHash(accountName);
  if (!previous) {
    logger_.error("Couldn't record the password change for {}: its password cannot be read.",
                  accountName);
    return false;
  }
  // The old hash goes into the entry now, because setPassword() below replaces it and settle() may
  // have to undo the change.
  if (auto noted = changes_->notePasswordChange(
          {accountName, encrypted, passwordChangeId, std::move(*previous), std::nullopt});
      !noted) {
    logger_.error("Couldn't record the password change for {}: {}", accountName,
                  noted.error().message());
    return false;
  }
  logger_.info("Changing password for {}.", accountName);
  if (auto set = localAccountManager_->setPassword(password, accountName); !set) {
    logger_.error("RandomizePasswordCommand failed to update password: {}",
                  set.error().description());
    // The entry was already noted, so the failed change has to be withdrawn from the journal's
    // account of events as well.
    changes_->abandonPasswordChange(accountName, *localAccountManager_);
    return false;
  }
  // The hash is read again because it exists only once the password is set.
  changes_->passwordChanged(accountName, localAccountManager_->storedPasswordHash(accountName));
  return true;
}

// Returns true when the changes stand. Any result other than `spooled` undoes them, since the
// server would otherwise not learn the new password from this event.
bool RandomizePasswordCommand::settle(Sent sent) {
  if (sent == Sent::spooled) {
    changes_->reported();
    return true;
  }
  changes_->undo(*localAccountManager_);
  return false;
}

void RandomizePasswordCommand::addSecureToken(const LocalUserAccount& account,
                                              const std::string& password) {
  // An account that already has a token is left alone, and the service account's password is not
  // fetched for it.
  if (localAccountManager_->isSecureTokenEnabled(account)) return;
  auto adminPassword = serviceAccount_->password();
  if (!adminPassword) {
    logger_.error(
        "Unable to add Secure Token to account {}: The service account password was not "
        "available.",
        account.accountName());
    return;
  }
  logger_.notice("Adding Secure Token to account {}", account.accountName());
  localAccountManager_->enableSecureToken(account, password, serviceAccount_->username(),
                                          *adminPassword);
  // The service account's password is wiped as soon as it has been used; `password` belongs to the
  // caller and is left intact, as randomizePassword() still returns it.
  explicit_bzero(adminPassword->data(), adminPassword->size());
}

}  // namespace zv::localsecurity
