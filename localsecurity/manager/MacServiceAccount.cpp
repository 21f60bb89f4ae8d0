/*
 * Keeps the service account's password with the core daemon as ciphertext under one fixed
 * identifier, and turns it back into clear text on request. A new password goes through
 * preparedForStore, which hashes and encrypts it, and then store, which sends both results;
 * password fetches the ciphertext and hands it to decrypted. Both directions have the agent's
 * signing items loaded before reading them, but only decryption needs the private key. Failed
 * calls come back as false or an empty optional, so callers see no error detail outside the log.
 */
#include "localsecurity/manager/MacServiceAccount.h"

#include <string.h>

#include "base/security/HashAlgorithm.h"
#include "base/security/SecurityUtilities.h"
#include "localsecurity/LocalSecurityLog.h"

namespace zv::localsecurity {

// The identifier is a well-formed literal, so the parse result is dereferenced unchecked. Changing
// it would make exists and password ask for a different entry than the one already stored.
MacServiceAccount::MacServiceAccount(std::shared_ptr<ClientPasswordStore> clientPasswordStore,
                                     std::shared_ptr<AgentConfiguration> agentConfiguration)
    : logger_(localSecurityLogger(LogCategory::serviceAccount)),
      guid_(*Uuid::parse("13b284dd-9673-4f13-b4ae-f5bf428db3c3")),
      clientPasswordStore_(std::move(clientPasswordStore)),
      agentConfiguration_(std::move(agentConfiguration)) {}

bool MacServiceAccount::exists() {
  auto encrypted = clientPasswordStore_->encryptedClientPassword(guid_);
  if (!encrypted) {
    // Nothing known of a stored password is no password to use.
    logger_.error("Unable to ask the core daemon for the service account's password: {}",
                  encrypted.error().description);
    return false;
  }
  // The outer result tells whether the daemon answered, the inner optional whether it holds
  // anything. Nothing is decrypted here, so true does not promise that password will succeed.
  return *encrypted && !(*encrypted)->empty();
}

std::optional<std::string> MacServiceAccount::password() {
  auto encrypted = clientPasswordStore_->encryptedClientPassword(guid_);
  if (!encrypted) {
    logger_.debug("Error from ClientItemManager.encryptedClientPassword: {}",
                  encrypted.error().description);
    return std::nullopt;
  }
  if (!*encrypted) {
    logger_.error("No password received from ClientItemManager.encryptedClientPassword");
    return std::nullopt;
  }
  // The hash stays empty because decrypted reads only the ciphertext.
  return decrypted({{}, std::move(**encrypted)});
}

std::optional<std::string> MacServiceAccount::decrypted(const StoredPassword& password) {
  agentConfiguration_->loadSigningItemsIfMissing();
  const auto certificate = agentConfiguration_->agentCertificate();
  const auto privateKey = agentConfiguration_->agentPrivateKey();
  if (!certificate || !privateKey) {
    logger_.error("Agent configuration missing certificate or private key");
    return std::nullopt;
  }
  auto clear =
      SecurityUtilities::decrypt(password.encrypted, *certificate, *privateKey, TextEncoding::Utf8);
  if (!clear) {
    logger_.debug("Error from SecurityUtilities: {}", clear.error().description());
    return std::nullopt;
  }
  return std::move(*clear);
}

std::optional<ServiceAccount::StoredPassword> MacServiceAccount::preparedForStore(
    const std::string& password) {
  auto hasher = HashAlgorithm::sha256().makeHashCreator();
  if (!hasher) {
    logger_.error("Unexpected error preparing to hash service account password");
    return std::nullopt;
  }
  // The hash covers the clear text's bytes by length, without a terminating null.
  hasher->update({reinterpret_cast<const std::uint8_t*>(password.data()), password.size()});
  auto hash = hasher->finalizedHash().base64StringValue();
  agentConfiguration_->loadSigningItemsIfMissing();
  const auto certificate = agentConfiguration_->agentCertificate();
  if (!certificate) {
    logger_.error("Agent configuration missing certificate");
    return std::nullopt;
  }
  auto encrypted = SecurityUtilities::encrypt(password, *certificate, TextEncoding::Utf8);
  if (!encrypted) {
    logger_.error("Unexpected error encrypting service account password: {}",
                  encrypted.error().description());
    return std::nullopt;
  }
  return StoredPassword{std::move(hash), std::move(*encrypted)};
}

bool MacServiceAccount::store(const StoredPassword& password) {
  auto stored =
      clientPasswordStore_->addEncryptedClientPassword(guid_, password.hash, password.encrypted);
  if (!stored) {
    logger_.error("Unexpected error encrypting service account password: {}",
                  stored.error().description);
    // Encryption is randomized, so the text the core daemon holds tells whether this call took.
    const auto held = clientPasswordStore_->encryptedClientPassword(guid_);
    // If an older password is still held, or the read back fails too, the result is false.
    return held && *held && **held == password.encrypted;
  }
  // The core daemon's refusal is no stored password.
  return *stored;
}

}  // namespace zv::localsecurity
