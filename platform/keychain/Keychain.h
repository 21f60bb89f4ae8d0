#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/keychain/KeychainError.h"

namespace platform {

struct KeychainCertificate {
  std::vector<std::uint8_t> der;
  std::string label;
};

// A certificate with its private key (PKCS #8, unencrypted DER) under one label.
struct KeychainIdentity {
  std::vector<std::uint8_t> certificateDer;
  std::vector<std::uint8_t> privateKeyDer;
  std::string label;
};

// One keychain: certificates held alone and identities. Items are told apart by their
// certificate's DER bytes; labels are attributes, not keys, and several items may share one.
class Keychain {
 public:
  virtual ~Keychain() = default;

  virtual const std::filesystem::path& path() const = 0;

  // Every certificate, those of identities included, in a stable order. A keychain that was
  // never written to holds nothing.
  virtual std::expected<std::vector<KeychainCertificate>, KeychainError> certificates() const = 0;
  virtual std::expected<std::vector<KeychainIdentity>, KeychainError> identities() const = 0;

  // DuplicateItem when the keychain already holds the certificate (alone, respectively as an
  // identity); the item stored first is kept.
  virtual std::expected<void, KeychainError> addCertificate(const KeychainCertificate& item) = 0;
  virtual std::expected<void, KeychainError> addIdentity(const KeychainIdentity& item) = 0;

  // Removes exactly the certificate held alone with these DER bytes, respectively the identity
  // of that certificate; ItemNotFound when there is none. Nothing else is touched.
  virtual std::expected<void, KeychainError> deleteCertificate(
      std::span<const std::uint8_t> der) = 0;
  virtual std::expected<void, KeychainError> deleteIdentity(
      std::span<const std::uint8_t> certificateDer) = 0;
};

}  // namespace platform
