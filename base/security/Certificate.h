#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/security/OpenSsl.h"
#include "base/security/PublicKey.h"
#include "base/security/SecurityError.h"

namespace zv {

// An X.509 certificate; cheap to copy, never changed. Made by SecurityUtilities.
class Certificate {
 public:
  explicit Certificate(openssl::X509Ptr certificate);

  // From DER bytes with nothing after the certificate. Fails with invalidInput naming
  // `function`, the operation the caller offers.
  static std::expected<Certificate, SecurityError> fromDer(std::span<const std::uint8_t> der,
                                                           std::string_view function);
  // The form installer-package checks use: fromDer named "make(from:)".
  static std::expected<Certificate, SecurityError> make(std::span<const std::uint8_t> der);

  // The DER encoding.
  const std::vector<std::uint8_t>& data() const { return der_; }
  // SHA-1 of the DER bytes as 40 upper-case hexadecimal characters, compared as exact text.
  std::string sha1Fingerprint() const;
  // The subject's (most specific) common name.
  std::optional<std::string> cn() const;
  // The same name, as installer-package checks call it.
  std::optional<std::string> commonName() const { return cn(); }
  // The serial number's bytes as one unsigned big-endian number, in decimal.
  std::optional<std::string> serialNumber() const;
  // "CN=" and the issuer's common name; no other attribute is ever included.
  std::optional<std::string> issuerName() const;
  std::optional<PublicKey> publicKey() const;
  // How errors name the certificate: its common name, else its serial number, else
  // "<unlabeled>".
  std::string messageLabel() const;

  // Removes the keychain items of the search list that hold exactly this certificate; other
  // certificates, even with the same common name, stay.
  std::expected<void, SecurityError> deleteFromKeychain() const;

  X509* get() const { return certificate_.get(); }

 private:
  std::shared_ptr<X509> certificate_;
  std::vector<std::uint8_t> der_;
};

}  // namespace zv
