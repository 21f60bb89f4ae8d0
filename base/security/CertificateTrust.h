#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/security/Certificate.h"
#include "base/security/OpenSsl.h"
#include "platform/crypto/OpenSslSignatureHandles.h"

namespace zv {

// Whether a certificate chain leads to an authority this machine trusts (SystemTrustStore: the
// system CA bundle read through the system root, so a test root trusts exactly what its own
// bundle holds). Only the chain's signatures and validity dates are checked (a basic X.509
// policy: no key usage, purpose or revocation), and nothing is ever fetched over the network:
// OpenSSL's chain builder follows no issuer or revocation URLs.
class CertificateTrust {
 public:
  // Why a chain was rejected: OpenSSL's verification error number and its text.
  struct Rejection {
    int code = 0;
    std::string text;
  };

  // A trust check for `certificates`: the first is the one to check, the rest may serve as
  // intermediates in any order. Fails with a reason for an empty list; a missing or unreadable
  // bundle trusts nothing.
  static std::expected<CertificateTrust, std::string> create(std::vector<Certificate> certificates);

  // Builds and checks the chain at the current time.
  std::expected<void, Rejection> evaluate() const;

 private:
  CertificateTrust(std::vector<Certificate> certificates, openssl::X509StorePtr anchors);

  std::vector<Certificate> certificates_;
  std::shared_ptr<X509_STORE> anchors_;
};

}  // namespace zv
