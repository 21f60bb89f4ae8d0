/*
 * Builds a signing certificate only when both its issuer name and its serial number can be read,
 * so the accessors for these values need no failure case. The checks run in a fixed order.
 */
#include "base/server/signing/SigningCertificate.h"

namespace zv {

std::string SigningCertificateError::description() const {
  switch (code) {
    case Code::certificateMissingIssuerName:
      return "The provided certificate has no issuer name.";
    case Code::certificateMissingSerialNumber:
      return "The provided certificate has no serial number.";
  }
  return {};
}

std::expected<SigningCertificate, SigningCertificate::Error> SigningCertificate::make(
    Certificate certificate, PrivateKey privateKey) {
  // Both values are read before the certificate is moved away below. A certificate that lacks both
  // is reported as missing its issuer name.
  auto issuerName = certificate.issuerName();
  if (!issuerName) return std::unexpected(Error{Error::Code::certificateMissingIssuerName});
  auto serialNumber = certificate.serialNumber();
  if (!serialNumber) return std::unexpected(Error{Error::Code::certificateMissingSerialNumber});
  return SigningCertificate(std::move(certificate), std::move(privateKey), std::move(*issuerName),
                            std::move(*serialNumber));
}

}  // namespace zv
