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

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::string RandomizePasswordCommand::Error::description() const {
  if (code == Code::unspecifiedLocalUserAccount)
    return "Neither the relative ID nor the name of the local user account was specified.";
  return "The specified user \"" + name + "\" (" + std::to_string(relativeId) +
         ") isn't a valid local user account.";
}

std::unique_ptr<RandomizePasswordCommand> RandomizePasswordCommand::make(
    DependencyContainer& services, const Uuid& policyId,
    std::shared_ptr<const WebEncryptor> webEncryptor) {
  return std::make_unique<RandomizePasswordCommand>(
      *services.resolve<AgentConfiguration>(LocalSecurityServiceKey::agentConfiguration),
      services.resolve<EventTransporter>(LocalSecurityServiceKey::eventTransport),
      services.resolve<LocalAccountManager>(LocalSecurityServiceKey::localAccountManager),
      services.resolve<ServiceAccount>(LocalSecurityServiceKey::serviceAccount),
      std::move(webEncryptor), policyId);
}

RandomizePasswordCommand::RandomizePasswordCommand(
    AgentConfiguration& agentConfiguration, std::shared_ptr<const EventTransporter> eventTransport,
    std::shared_ptr<LocalAccountManager> localAccountManager,
    std::shared_ptr<ServiceAccount> serviceAccount,
    std::shared_ptr<const WebEncryptor> webEncryptor, const Uuid& policyId,
    PasswordGenerator::RandomSource random)
    : LocalSecurityCommand(agentConfiguration, std::move(eventTransport),
                           DataLoadingType::localSecurity(), policyId),
      localAccountManager_(std::move(localAccountManager)),
      serviceAccount_(std::move(serviceAccount)),
      webEncryptor_(std::move(webEncryptor)),
      random_(std::move(random)),
      agentId_(agentConfiguration.agentId()),
      logger_(localSecurityLogger(LogCategory::randomizePassword)) {}

std::expected<LocalAccountManager::User, RandomizePasswordCommand::Error>
RandomizePasswordCommand::requestedLocalUserAccount(
    const RandomizePasswordParameters& parameters) const {
  LocalAccountManager::User account;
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

std::optional<std::string> RandomizePasswordCommand::randomizePassword(
    const RandomizePasswordParameters& parameters) {
  const auto& serviceName = serviceAccount_->username();
  const auto refuseServiceAccount = [&] {
    logger_.info("Randomizing password for service account {} is not allowed.", serviceName);
    return std::nullopt;
  };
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

  auto generated = PasswordGenerator::generateRandomPassword(
      parameters.passwordLength(), parameters.useUppercase(), parameters.useLowercase(),
      parameters.useNumbers(), parameters.useSymbols(), random_);
  if (!generated) {
    logger_.error("Couldn't generate password: {}",
                  PasswordGenerator::description(generated.error()));
    return std::nullopt;
  }
  std::string password = std::move(*generated);
  const auto wipe = [&password] {
    explicit_bzero(password.data(), password.size());
    return std::nullopt;
  };
  auto encrypted = webEncryptor_->encrypt(password);
  if (!encrypted) {
    logger_.error("Couldn't encrypt password: {}", encrypted.error().description());
    return wipe();
  }

  std::optional<Uuid> passwordChangeId;
  if (parameters.requireChangeAuthorization()) {
    logger_.debug("Requesting change authorization.");
    logger_.info("Change authorization was requested.");
    auto client = LocalSecurityClientRequest::make(agentConfiguration());
    if (!client) {
      logger_.error("Change authorization request failed: {}", client.error().description());
      return wipe();
    }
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

  logger_.info("Changing password for {}.", (*account)->accountName());
  if (auto set = localAccountManager_->setPassword(password, (*account)->accountName()); !set) {
    logger_.error("RandomizePasswordCommand failed to update password: {}",
                  set.error().description());
    return wipe();
  }
  if (localAccountManager_->supportsSecureToken()) addSecureToken(**account, password);

  // Read again for the new last change; an account gone meanwhile is reported as it was found.
  auto updated = localAccountManager_->localUserAccount((*account)->accountName());
  if (!updated) {
    logger_.error("Could not read local user {} again after its password change.",
                  (*account)->accountName());
    updated = *account;
  }
  inventoryUpdatedUser(*updated, *encrypted, 0, passwordChangeId);
  return password;
}

void RandomizePasswordCommand::addSecureToken(const LocalUserAccount& account,
                                              const std::string& password) {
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
  explicit_bzero(adminPassword->data(), adminPassword->size());
}

void RandomizePasswordCommand::inventoryUpdatedUser(const LocalUserAccount& account,
                                                    const std::string& encryptedPassword,
                                                    int errorCode,
                                                    const std::optional<Uuid>& passwordChangeId) {
  const auto agentId = agentConfiguration().agentId();
  auto resource = addLocalUserResource(event(), agentId, account).first;
  addPasswordChange(resource, account.lastPasswordChange(), encryptedPassword, errorCode,
                    passwordChangeId, agentId_);
  resource.resourceData()
      .childResourceAssociations()[LocalAccountIdentifiers::computerLocalUserAssociation()]
      .addAssociation(agentId_.uuidValue());
}

}  // namespace zv::localsecurity
