#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/security/Certificate.h"
#include "base/security/SecurityError.h"

namespace zv::localsecurity {

// How commands encrypt a secret for the management server.
class WebEncryptor {
 public:
  virtual ~WebEncryptor() = default;
  virtual std::expected<std::string, SecurityError> encrypt(std::string_view text) const = 0;
};

// Encrypts for the server's certificate: the text as UTF-16 little-endian, in the encrypted-
// string form (Base64 of 20, the certificate's SHA-1 thumbprint and the RSA-OAEP ciphertext).
class MacWebEncryptor final : public WebEncryptor {
 public:
  explicit MacWebEncryptor(Certificate serverCertificate)
      : serverCertificate_(std::move(serverCertificate)) {}
  std::expected<std::string, SecurityError> encrypt(std::string_view text) const override;

 private:
  Certificate serverCertificate_;
};

}  // namespace zv::localsecurity
