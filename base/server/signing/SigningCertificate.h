#pragma once

#include <expected>
#include <string>

#include "base/security/Certificate.h"
#include "base/security/PrivateKey.h"

namespace zv {

struct SigningCertificateError {
  enum class Code { certificateMissingIssuerName, certificateMissingSerialNumber };
  Code code;
  std::string description() const;
};

// The agent's certificate with its private key and the two values by which an XML signature
// names the certificate. Both are read once, so a certificate lacking either is refused before
// any event is signed. The key is not checked against the certificate.
class SigningCertificate {
 public:
  using Error = SigningCertificateError;

  static std::expected<SigningCertificate, Error> make(Certificate certificate,
                                                       PrivateKey privateKey);

  const Certificate& certificate() const { return certificate_; }
  const PrivateKey& privateKey() const { return privateKey_; }
  // "CN=" and the issuer's common name.
  const std::string& issuerName() const { return issuerName_; }
  // In decimal.
  const std::string& serialNumber() const { return serialNumber_; }

 private:
  SigningCertificate(Certificate certificate, PrivateKey privateKey, std::string issuerName,
                     std::string serialNumber)
      : certificate_(std::move(certificate)),
        privateKey_(std::move(privateKey)),
        issuerName_(std::move(issuerName)),
        serialNumber_(std::move(serialNumber)) {}

  Certificate certificate_;
  PrivateKey privateKey_;
  std::string issuerName_;
  std::string serialNumber_;
};

}  // namespace zv
