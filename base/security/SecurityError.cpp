/*
 * Builds error values and turns them into sentences for users. Each factory sets the code and the
 * details that go with it and leaves the other fields at their defaults; description() later
 * switches on the code and reads those details. A new failure therefore needs a factory and a case
 * that agree on the fields used. Status numbers are stored raw and put into words when the
 * description is asked for, except that a key store failure brings its finished text along.
 */
#include "base/security/SecurityError.h"

#include "base/config/identity/DirectoryRecords.h"

namespace zv {
namespace {

// Quotation marks inside the label are kept as they are, without escaping.
std::string quoted(const std::string& label) { return "\"" + label + "\""; }

}  // namespace

// Unlike the two not-found errors, this one has its status put into words whatever the value, 0
// included.
SecurityError SecurityError::addCertificateFailed(std::string label, std::int32_t status) {
  SecurityError error(Code::AddCertificateFailed);
  error.label_ = std::move(label);
  error.status_ = status;
  return error;
}

// The sentence names Base64 decoding as the cause, which sets it apart from the general one of
// certificateFileInvalid().
SecurityError SecurityError::certificateFileDecodingFailed(std::filesystem::path path) {
  SecurityError error(Code::CertificateFileDecodingFailed);
  error.path_ = std::move(path);
  return error;
}

SecurityError SecurityError::certificateFileInvalid(std::filesystem::path path) {
  SecurityError error(Code::CertificateFileInvalid);
  error.path_ = std::move(path);
  return error;
}

// A status of 0 selects the plain "was not found" sentence; another value gives "could not be
// retrieved" followed by the status in words.
SecurityError SecurityError::certificateNotFound(std::string label, std::int32_t status) {
  SecurityError error(Code::CertificateNotFound);
  error.label_ = std::move(label);
  error.status_ = status;
  return error;
}

// Shares its sentence with deleteIdentityFailed(), so the two can be told apart by code() but not
// by their text.
SecurityError SecurityError::deleteCertificateFailed(std::string label, std::int32_t status) {
  SecurityError error(Code::DeleteCertificateFailed);
  error.label_ = std::move(label);
  error.status_ = status;
  return error;
}

// The reason ends the sentence exactly as given; no full stop is added after it.
// encryptionFailed() treats its reason the same way.
SecurityError SecurityError::decryptionFailed(std::string reason) {
  SecurityError error(Code::DecryptionFailed);
  error.text_ = std::move(reason);
  return error;
}

SecurityError SecurityError::encryptionFailed(std::string reason) {
  SecurityError error(Code::EncryptionFailed);
  error.text_ = std::move(reason);
  return error;
}

// Splits on status 0 like certificateNotFound(), but both of its sentences say "was not found".
SecurityError SecurityError::identityNotFound(std::string label, std::int32_t status) {
  SecurityError error(Code::IdentityNotFound);
  error.label_ = std::move(label);
  error.status_ = status;
  return error;
}

// The function name is printed as given in the middle of the sentence, and the status in words
// closes it.
SecurityError SecurityError::identityOperationFailed(std::int32_t status, std::string function) {
  SecurityError error(Code::IdentityOperationFailed);
  error.status_ = status;
  error.function_ = std::move(function);
  return error;
}

SecurityError SecurityError::deleteIdentityFailed(std::string label, std::int32_t status) {
  SecurityError error(Code::DeleteIdentityFailed);
  error.label_ = std::move(label);
  error.status_ = status;
  return error;
}

// The description should come without a full stop, since the sentence adds one: "empty label" ends
// up as "was given invalid input: empty label."
SecurityError SecurityError::invalidInput(std::string description, std::string function) {
  SecurityError error(Code::InvalidInput);
  error.text_ = std::move(description);
  error.function_ = std::move(function);
  return error;
}

// The one factory that sets algorithm_; with the other codes that field keeps its default and
// carries no meaning.
SecurityError SecurityError::keyDoesNotSupportAlgorithm(KeyAlgorithm algorithm,
                                                        std::string function) {
  SecurityError error(Code::KeyDoesNotSupportAlgorithm);
  error.algorithm_ = algorithm;
  error.function_ = std::move(function);
  return error;
}

SecurityError SecurityError::privateKeyCreationFailed(std::int32_t status) {
  SecurityError error(Code::PrivateKeyCreationFailed);
  error.status_ = status;
  return error;
}

// Names Base64 decoding as the cause, as certificateFileDecodingFailed() does for certificates.
SecurityError SecurityError::privateKeyFileDecodingFailed(std::filesystem::path path) {
  SecurityError error(Code::PrivateKeyFileDecodingFailed);
  error.path_ = std::move(path);
  return error;
}

SecurityError SecurityError::privateKeyFileInvalid(std::filesystem::path path) {
  SecurityError error(Code::PrivateKeyFileInvalid);
  error.path_ = std::move(path);
  return error;
}

// The optional is stored as it comes. No label gives a sentence about "a certificate", while an
// empty label still counts as one and is printed as a pair of quotation marks.
SecurityError SecurityError::publicKeyNotAvailable(std::optional<std::string> label) {
  SecurityError error(Code::PublicKeyNotAvailable);
  error.label_ = std::move(label);
  return error;
}

SecurityError SecurityError::signingOperationFailed(std::int32_t status, std::string function) {
  SecurityError error(Code::SigningOperationFailed);
  error.status_ = status;
  error.function_ = std::move(function);
  return error;
}

SecurityError SecurityError::authorizationFailed(std::int32_t status) {
  SecurityError error(Code::AuthorizationFailed);
  error.status_ = status;
  return error;
}

// Nothing but the code is set, so path() stays empty and the sentence names no source. The same
// holds for the three factories that follow.
SecurityError SecurityError::certificateDataDecodingFailed() {
  return SecurityError(Code::CertificateDataDecodingFailed);
}

SecurityError SecurityError::certificateDataInvalid() {
  return SecurityError(Code::CertificateDataInvalid);
}

SecurityError SecurityError::privateKeyDataDecodingFailed() {
  return SecurityError(Code::PrivateKeyDataDecodingFailed);
}

SecurityError SecurityError::privateKeyDataInvalid() {
  return SecurityError(Code::PrivateKeyDataInvalid);
}

// Copies the status and the text, so the KeychainError need not outlive the call. The number is
// kept for callers of status(), as description() returns the text alone.
SecurityError SecurityError::keychainFailure(const platform::KeychainError& keychainError) {
  SecurityError error(Code::KeychainFailure);
  error.status_ = keychainError.status;
  error.text_ = keychainError.description();
  return error;
}

SecurityError SecurityError::fileReadFailed(std::filesystem::path path, std::string reason) {
  SecurityError error(Code::FileReadFailed);
  error.path_ = std::move(path);
  error.text_ = std::move(reason);
  return error;
}

std::string SecurityError::description() const {
  // These three are worked out for every code, even when the chosen sentence uses none of them. A
  // missing label turns into an empty string here.
  const std::string label = label_.value_or("");
  const std::string status = secErrorDescription(status_);
  const std::string path = path_.string();
  switch (code_) {
    case Code::AddCertificateFailed:
      return "The certificate " + quoted(label) + " failed to be added to the keychain: " + status;
    case Code::CertificateFileDecodingFailed:
      return "The file " + path +
             " does not contain a valid certificate (the contents could not be Base64-decoded).";
    case Code::CertificateFileInvalid:
      return "The file " + path + " does not contain a valid certificate.";
    case Code::CertificateNotFound:
      // The key store uses 0 for success, so its wording would explain nothing in a message about
      // a failure.
      if (status_ == 0) return "The certificate " + quoted(label) + " was not found.";
      return "The certificate " + quoted(label) + " could not be retrieved: " + status;
    case Code::DeleteCertificateFailed:
    case Code::DeleteIdentityFailed:
      return "The certificate " + quoted(label) + " could not be deleted: " + status;
    case Code::DecryptionFailed:
      return "Decryption failed: " + text_;
    case Code::EncryptionFailed:
      return "Encryption failed: " + text_;
    case Code::IdentityNotFound:
      if (status_ == 0) return "The identity " + quoted(label) + " was not found.";
      return "The identity " + quoted(label) + " was not found: " + status;
    case Code::IdentityOperationFailed:
      return "The function " + function_ +
             " was unable to extract an item from an identity object: " + status;
    case Code::InvalidInput:
      return "The function " + function_ + " was given invalid input: " + text_ + ".";
    case Code::KeyDoesNotSupportAlgorithm:
      return "The function " + function_ +
             " encountered a private key incompatible with the algorithm " +
             std::string(keyAlgorithmName(algorithm_)) + ".";
    case Code::PrivateKeyCreationFailed:
      return "A private key object could not be created: " + status;
    case Code::PrivateKeyFileDecodingFailed:
      return "The key file " + path + " is not valid (the contents could not be Base64-decoded).";
    case Code::PrivateKeyFileInvalid:
      return "The file " + path + " is not a valid key file.";
    case Code::PublicKeyNotAvailable:
      // Tests the member and not the local copy, where a missing label looks the same as an empty
      // one.
      if (label_)
        return "The certificate " + quoted(*label_) + " did not contain a valid public key.";
      return "A certificate did not contain a valid public key.";
    case Code::SigningOperationFailed:
      return "The function " + function_ +
             " was unable to create a cryptographic signature: " + status;
    case Code::AuthorizationFailed:
      return "Authorization failed: " + status;
    case Code::CertificateDataDecodingFailed:
      return "The certificate data could not be Base64-decoded.";
    case Code::CertificateDataInvalid:
      return "The certificate data is not in a valid format.";
    case Code::PrivateKeyDataDecodingFailed:
      return "The private key data could not be Base64-decoded.";
    case Code::PrivateKeyDataInvalid:
      return "The private key data is not in a valid format.";
    case Code::KeychainFailure:
      // The text was complete when keychainFailure() stored it, so the status is not added again.
      return text_;
    case Code::FileReadFailed:
      return "The file " + path + " could not be read: " + text_;
  }
  // Reached only if code_ holds none of the listed values. As the switch has no default case,
  // compilers can warn when a new code has no sentence.
  return {};
}

}  // namespace zv
