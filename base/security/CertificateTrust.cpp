/*
 * Pairs a list of certificates with the trusted authorities and has OpenSSL check the chain of the
 * first. create() loads the authorities once; evaluate() builds its stack and context anew at each
 * call and changes no member. A failure to set up the check also comes back as a Rejection, with
 * the out-of-memory code.
 */
#include "base/security/CertificateTrust.h"

#include <openssl/err.h>

#include "base/security/SystemTrustStore.h"

namespace zv {
namespace {

using StoreContextPtr = std::unique_ptr<X509_STORE_CTX, openssl::Releaser<X509_STORE_CTX_free>>;

}  // namespace

CertificateTrust::CertificateTrust(std::vector<Certificate> certificates,
                                   openssl::X509StorePtr anchors)
    : certificates_(std::move(certificates)), anchors_(anchors.release(), X509_STORE_free) {}

std::expected<CertificateTrust, std::string> CertificateTrust::create(
    std::vector<Certificate> certificates) {
  if (certificates.empty()) return std::unexpected("no certificate to evaluate");
  auto anchors = SystemTrustStore::load();
  if (!anchors) return std::unexpected(openssl::takeErrorText("cannot create a certificate store"));
  return CertificateTrust(std::move(certificates), std::move(anchors));
}

std::expected<void, CertificateTrust::Rejection> CertificateTrust::evaluate() const {
  openssl::X509StackPtr intermediates(sk_X509_new_null());
  for (size_t index = 1; intermediates && index < certificates_.size(); ++index) {
    X509* certificate = certificates_[index].get();
    // The stack needs a reference of its own for each certificate; when the push fails, that
    // reference is dropped here. Resetting the stack ends the loop and leads to the set-up failure
    // below.
    if (X509_up_ref(certificate) != 1) {
      intermediates.reset();
    } else if (sk_X509_push(intermediates.get(), certificate) <= 0) {
      X509_free(certificate);
      intermediates.reset();
    }
  }
  // Declared after the stack so that it is destroyed first: the context only borrows the
  // intermediates.
  StoreContextPtr context(X509_STORE_CTX_new());
  if (!intermediates || !context ||
      X509_STORE_CTX_init(context.get(), anchors_.get(), certificates_.front().get(),
                          intermediates.get()) != 1) {
    return std::unexpected(
        Rejection{X509_V_ERR_OUT_OF_MEM, openssl::takeErrorText("cannot set up the chain check")});
  }
  if (X509_verify_cert(context.get()) == 1) return {};
  ERR_clear_error();
  const int code = X509_STORE_CTX_get_error(context.get());
  return std::unexpected(Rejection{code, X509_verify_cert_error_string(code)});
}

}  // namespace zv
