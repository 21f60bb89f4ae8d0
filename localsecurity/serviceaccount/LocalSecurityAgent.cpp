/*
 * Turns a credential id from the server into a working service account. process has the credential
 * fetched, decrypted and checked against the local accounts, and only a valid one goes on to
 * provisionServiceAccount. That step acts as the credential's administrator: it creates or updates
 * the account, records the password change, sets the new password and stores it. The outcome is
 * left in the shared ServiceAccount's validity flag, which process reads at the end. Failures are
 * logged here and not passed to the caller of process.
 */
#include "localsecurity/serviceaccount/LocalSecurityAgent.h"

#include <string.h>

#include "base/security/SecurityUtilities.h"
#include "localsecurity/LocalSecurityLog.h"
#include "localsecurity/LocalSecurityServices.h"
#include "localsecurity/passwords/PasswordGenerator.h"
#include "localsecurity/passwords/Secret.h"
#include "localsecurity/server/LocalSecurityClientRequest.h"
#include "localsecurity/serviceaccount/ServiceAccountPasswordChange.h"

namespace zv::localsecurity {
// Only the decryption error carries underlying text; the two missing-key errors are made with an
// empty one. The return after the switch covers a value outside the enumeration.
std::string LocalSecurityAgent::Error::description() const {
  switch (code) {
    case Code::couldNotDecryptPassword:
      return "Unable to decrypt credential account password: " + underlying;
    case Code::missingAgentCertificate:
      return "The agent certificate is missing.";
    case Code::missingAgentPrivateKey:
      return "The agent private key is missing.";
  }
  return {};
}

LocalSecurityAgent::LocalSecurityAgent(DependencyContainer& services)
    : logger_(localSecurityLogger(LogCategory::localSecurityAgent)),
      agentConfiguration_(
          services.resolve<AgentConfiguration>(LocalSecurityServiceKey::agentConfiguration)),
      serviceAccount_(services.resolve<ServiceAccount>(LocalSecurityServiceKey::serviceAccount)),
      localAccountManager_(
          services.resolve<LocalAccountManager>(LocalSecurityServiceKey::localAccountManager)),
      journal_(
          services.resolve<AccountChangeJournal>(LocalSecurityServiceKey::accountChangeJournal)) {}

void LocalSecurityAgent::process(const Uuid& credentialId) {
  if (credentialId == Uuid::zero()) {
    logger_.info(
        "Local Security Agent received no valid agent credential ID. Service Account is "
        "invalidated.");
    // The zero id withdraws the account: it is marked invalid without asking the server or
    // touching the local account.
    serviceAccount_->setValid(false);
    return;
  }
  logger_.debug("Local Security Agent processing agent credential ID '{}'...",
                credentialId.uuidString());
  auto validated = validateCredentialAccount(credentialId);
  if (!validated) {
    // The two kinds of error are handled differently. A local one, such as a missing key, ends
    // here and leaves the validity flag as it was; a server call error goes on to the fallback
    // below.
    if (const auto* error = std::get_if<Error>(&validated.error())) {
      logger_.error("Error processing agent credential ID: {}", error->description());
      return;
    }
    logger_.notice("Failed to get Secure Token Enabled Credential: {}",
                   std::get<ServerCallError>(validated.error()).description());
    // When the server gives no credential, an account that already exists is put back in use. An
    // account marked invalid but present becomes valid, one already valid is left alone, and a
    // missing one stays invalid.
    if (!serviceAccount_->isValid() && serviceAccount_->exists()) {
      logger_.notice("Marking existing service account for Secure Token support as valid.");
      serviceAccount_->setValid(true);
    }
    return;
  }
  // The credential was read, but its user name and password did not pass the local check.
  // Provisioning would act with that administrator's password, so it is not tried.
  if (!validated->valid) {
    logger_.error("Failed to validate service account for credential ID '{}'.",
                  credentialId.uuidString());
    return;
  }
  // The order of the two operands matters: provisioning sets the validity flag, so the flag is
  // read only after it has run and returned an account.
  if (provisionServiceAccount(validated->credential) && serviceAccount_->isValid())
    logger_.info("Service account for Secure Token support provisioned and validated.");
  else
    logger_.error("Failed to provision service account for Secure Token support.");
}

std::expected<LocalSecurityAgent::ValidatedCredential,
              std::variant<LocalSecurityAgent::Error, ServerCallError>>
LocalSecurityAgent::validateCredentialAccount(const Uuid& id) {
  // Without the agent's keys the credential could not be read, nor the server asked. The core
  // daemon makes them at registration, which may come after this daemon read its configuration.
  agentConfiguration_->loadSigningItemsIfMissing();
  if (!agentConfiguration_->agentCertificate())
    return std::unexpected(Error{Error::Code::missingAgentCertificate, {}});
  if (!agentConfiguration_->agentPrivateKey())
    return std::unexpected(Error{Error::Code::missingAgentPrivateKey, {}});
  auto client = LocalSecurityClientRequest::make(*agentConfiguration_);
  if (!client) return std::unexpected(client.error());
  auto credential = client->credential(id);
  if (!credential) return std::unexpected(credential.error());
  auto password = decryptedCredentialAccountPassword(credential->passwordBase64(),
                                                     TextEncoding::Utf16LittleEndian);
  if (!password) return std::unexpected(password.error());
  const Secret secret{std::move(*password)};
  // A refused password is not an error here. It is returned as valid = false beside the
  // credential, so the caller can tell it from a failed call or decryption.
  const bool valid = localAccountManager_->validateLocalUser(credential->username(), secret.value);
  if (!valid)
    logger_.error("Secure Token Enabled Credential '{}' is not valid.", credential->username());
  return ValidatedCredential{std::move(*credential), valid};
}

// Returns the account only when its new password has been both set and stored, otherwise null with
// the reason logged. The steps run from those that change nothing (decrypt, generate, prepare) to
// those that do, so an early failure leaves the account as it was.
LocalAccountManager::User LocalSecurityAgent::provisionServiceAccount(
    const CredentialContract& credential) {
  logger_.info("Checking for initial existence of service account...");
  // Decrypted again because the credential is handed over with its password still encrypted; the
  // plain text from validation is not passed on.
  auto decrypted = decryptedCredentialAccountPassword(credential.passwordBase64(),
                                                      TextEncoding::Utf16LittleEndian);
  if (!decrypted) {
    logger_.error("Error provisioning service account: {}", decrypted.error().description());
    return nullptr;
  }
  const Secret adminPassword{std::move(*decrypted)};
  const auto& admin = credential.username();
  // The new password is made, and made ready for the core daemon, before anything changes: the
  // change is recorded with it first.
  auto generated = PasswordGenerator::generateRandomPassword(14, true, true, true, true);
  if (!generated) {
    logger_.error("Error provisioning service account: {}",
                  PasswordGenerator::description(generated.error()));
    return nullptr;
  }
  const Secret newPassword{std::move(*generated)};
  const auto prepared = serviceAccount_->preparedForStore(newPassword.value);
  // A password that cannot be made ready for the store must not be set, since the account would
  // then hold one that could not be stored. The account is marked invalid, but its password is
  // untouched.
  if (!prepared) {
    serviceAccount_->setValid(false);
    logger_.error("Failed to add service account client item.");
    return nullptr;
  }
  ServiceAccountPasswordChange change(*journal_, *serviceAccount_, *localAccountManager_);
  LocalAccountManager::User account;
  // The two branches differ in the flag given to record: false for an account that was already
  // there, true for one about to be created. In both, a record that cannot be written ends the
  // work before setPassword.
  if (auto existing = localAccountManager_->localUserAccount(serviceAccount_->username())) {
    account = localAccountManager_->updateServiceAccount(existing, admin, adminPassword.value);
    if (!change.record(*prepared, false)) return nullptr;
  } else {
    logger_.notice("Service account does not exist; creating...");
    // Recorded before the account is made, so that a kill during creation still leaves a journal
    // entry for the next start to settle.
    if (!change.record(*prepared, true)) return nullptr;
    auto made =
        localAccountManager_->makeServiceAccount(*serviceAccount_, admin, adminPassword.value);
    if (!made) {
      logger_.error("Error creating service account {}: {}", admin, made.error().description());
      // The record was written for an account that could not be made, so the change is given up
      // here too, as after a failed setPassword.
      change.abandon();
      return nullptr;
    }
    logger_.info("Service account created; configuring...");
    account = *made;
  }
  logger_.debug("Setting service account's password...");
  // The administrator's name and password authorize the change. From here on the account may hold
  // the new password, which is why a failure goes through abandon and not a plain return.
  if (auto set = localAccountManager_->setPassword(newPassword.value, serviceAccount_->username(),
                                                   admin, adminPassword.value);
      !set) {
    logger_.error("Error provisioning service account: {}", set.error().description());
    change.abandon();
    return nullptr;
  }
  logger_.debug("Adding service account password to client item database...");
  // Stored only after the account has taken the password, so a refused password does not replace
  // the one in the store. The validity flag follows the result: a password that could not be
  // stored makes the account invalid.
  const bool stored = change.store();
  serviceAccount_->setValid(stored);
  if (!stored) {
    logger_.error("Failed to add service account client item.");
    return nullptr;
  }
  return account;
}

std::expected<std::string, LocalSecurityAgent::Error>
LocalSecurityAgent::decryptedCredentialAccountPassword(const std::string& encrypted,
                                                       TextEncoding encoding) const {
  // Loaded here as well because provisionServiceAccount is public and can be reached without the
  // validation that loads the keys first.
  agentConfiguration_->loadSigningItemsIfMissing();
  const auto certificate = agentConfiguration_->agentCertificate();
  if (!certificate) return std::unexpected(Error{Error::Code::missingAgentCertificate, {}});
  const auto privateKey = agentConfiguration_->agentPrivateKey();
  if (!privateKey) return std::unexpected(Error{Error::Code::missingAgentPrivateKey, {}});
  // Both callers ask for UTF-16 little-endian text. A failure keeps the underlying description, so
  // the logged line says why decryption failed.
  auto decrypted = SecurityUtilities::decrypt(encrypted, *certificate, *privateKey, encoding);
  if (!decrypted)
    return std::unexpected(
        Error{Error::Code::couldNotDecryptPassword, decrypted.error().description()});
  return std::move(*decrypted);
}

}  // namespace zv::localsecurity
