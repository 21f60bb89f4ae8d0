/*
 * Declares a value that describes one failure: a code plus whichever details belong to it. Objects
 * start from the named factories, since the constructor is private, and there are no setters, so a
 * code and its details are chosen together. Callers branch on code() and the other accessors, or
 * show description(), which puts the details into a sentence.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/security/KeyAlgorithm.h"
#include "platform/keychain/KeychainError.h"

namespace zv {

// The failures of the certificate, key, keychain, encryption and signing operations. The
// first 22 codes carry the texts that the control tool and the self-service application show
// users; the last two pass on a key store failure and a file that could not be read.
class SecurityError {
 public:
  // Each value has a factory of the same name and a case label in description(), so the three
  // change together.
  enum class Code {
    AddCertificateFailed,
    CertificateFileDecodingFailed,
    CertificateFileInvalid,
    CertificateNotFound,
    DeleteCertificateFailed,
    DecryptionFailed,
    EncryptionFailed,
    IdentityNotFound,
    IdentityOperationFailed,
    DeleteIdentityFailed,
    InvalidInput,
    KeyDoesNotSupportAlgorithm,
    PrivateKeyCreationFailed,
    PrivateKeyFileDecodingFailed,
    PrivateKeyFileInvalid,
    PublicKeyNotAvailable,
    SigningOperationFailed,
    AuthorizationFailed,
    CertificateDataDecodingFailed,
    CertificateDataInvalid,
    PrivateKeyDataDecodingFailed,
    PrivateKeyDataInvalid,
    KeychainFailure,
    FileReadFailed,
  };

  // The factory's parameters tell which accessors hold something: here label() and status(), while
  // path() and function() stay empty.
  static SecurityError addCertificateFailed(std::string label, std::int32_t status);
  static SecurityError certificateFileDecodingFailed(std::filesystem::path path);
  static SecurityError certificateFileInvalid(std::filesystem::path path);
  // Pass 0 when the search itself met no error, to keep the status out of the sentence.
  static SecurityError certificateNotFound(std::string label, std::int32_t status);
  static SecurityError deleteCertificateFailed(std::string label, std::int32_t status);
  static SecurityError decryptionFailed(std::string reason);
  static SecurityError encryptionFailed(std::string reason);
  static SecurityError identityNotFound(std::string label, std::int32_t status);
  static SecurityError identityOperationFailed(std::int32_t status, std::string function);
  static SecurityError deleteIdentityFailed(std::string label, std::int32_t status);
  // The description has no accessor of its own; it comes back only as part of description().
  static SecurityError invalidInput(std::string description, std::string function);
  static SecurityError keyDoesNotSupportAlgorithm(KeyAlgorithm algorithm, std::string function);
  static SecurityError privateKeyCreationFailed(std::int32_t status);
  static SecurityError privateKeyFileDecodingFailed(std::filesystem::path path);
  static SecurityError privateKeyFileInvalid(std::filesystem::path path);
  // Pass std::nullopt, not an empty string, when no label is known.
  static SecurityError publicKeyNotAvailable(std::optional<std::string> label);
  static SecurityError signingOperationFailed(std::int32_t status, std::string function);
  static SecurityError authorizationFailed(std::int32_t status);
  static SecurityError certificateDataDecodingFailed();
  static SecurityError certificateDataInvalid();
  static SecurityError privateKeyDataDecodingFailed();
  static SecurityError privateKeyDataInvalid();
  static SecurityError keychainFailure(const platform::KeychainError& error);
  static SecurityError fileReadFailed(std::filesystem::path path, std::string reason);

  Code code() const { return code_; }
  // The key store status, where the failure has one.
  std::int32_t status() const { return status_; }
  // Holds no value for failures without a label, so test it before dereferencing.
  const std::optional<std::string>& label() const { return label_; }
  const std::filesystem::path& path() const { return path_; }
  const std::string& function() const { return function_; }
  // Composed anew from the stored details at each call.
  std::string description() const;

 private:
  explicit SecurityError(Code code) : code_(code) {}

  Code code_;
  // Stays 0 for failures that have no status, so 0 does not mean that the operation succeeded.
  std::int32_t status_ = 0;
  std::optional<std::string> label_;
  std::filesystem::path path_;
  std::string text_;  // reason, description of invalid input, or key store description
  std::string function_;
  // Read only for KeyDoesNotSupportAlgorithm; the initial value just keeps the field defined.
  KeyAlgorithm algorithm_ = KeyAlgorithm::RsaEncryptionOaepSha1;
};

}  // namespace zv
