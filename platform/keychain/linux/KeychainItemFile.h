#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/keychain/Keychain.h"

namespace platform {

// The files of a keychain folder. A certificate held alone is "certificate-<thumbprint>.pem",
// an identity "identity-<thumbprint>.pem" (thumbprint: upper-case hexadecimal SHA-1 of the
// certificate's DER). Each starts with the certificate in the "TRUSTED CERTIFICATE" form whose
// alias is the item's label ("CERTIFICATE" when the label is empty); an identity's file goes on
// with the unencrypted PKCS #8 "PRIVATE KEY" block. Both can be read with the openssl command.
class KeychainItemFile {
 public:
  enum class Kind { Certificate, Identity };

  static std::string thumbprint(std::span<const std::uint8_t> der);
  static std::string fileName(Kind kind, std::span<const std::uint8_t> der);
  // The kind of item a file name stands for; false for names that are no item.
  static bool isItemName(std::string_view name, Kind kind);

  // Fail with Decode when the DER bytes are no certificate or key, and with Parameter when an
  // identity's key does not belong to its certificate.
  static std::expected<std::string, KeychainError> encode(const KeychainCertificate& item);
  static std::expected<std::string, KeychainError> encode(const KeychainIdentity& item);

  static std::expected<KeychainCertificate, KeychainError> decodeCertificate(
      std::string_view contents);
  static std::expected<KeychainIdentity, KeychainError> decodeIdentity(std::string_view contents);
};

}  // namespace platform
