/*
 * Parses a CMS message and judges one of its signers against content supplied separately. make()
 * decodes the message and keeps a copy of the content; copySignerStatus() then finds the signer's
 * certificate, checks the signature, checks the content digest and last evaluates certificate
 * trust, stopping at the first step that fails. Findings about the signature come back as a
 * CmsSignerStatus, while steps that could not be carried out come back as a SecCallError.
 */
#include "pkgcheck/package/CmsDecoder.h"

#include <openssl/cms.h>
#include <openssl/err.h>

#include <array>

#include "base/security/CertificateTrust.h"

namespace dravik {
namespace {

// Takes an extra reference because the callers pass borrowed pointers, and the returned wrapper
// releases one of its own.
zv::Certificate wrapped(X509* certificate) {
  X509_up_ref(certificate);
  return zv::Certificate(zv::openssl::X509Ptr(certificate));
}

// A failed verification step: a signature that does not match is a verdict, anything else
// (an unknown algorithm, no memory) means the check could not be made.
std::expected<CmsSignerStatus, SecCallError> verdictOfFailure(int result,
                                                              std::string_view function) {
  // Peeking leaves the entry queued, so takeSecCallError can still report it.
  const unsigned long code = ERR_peek_error();
  const int reason = ERR_GET_REASON(code);
  // A result of 0 is a mismatch whatever the queue holds; a negative one counts only with these
  // CMS reasons. So -1 with CMS_R_VERIFICATION_FAILURE gives InvalidSignature, and -1 with an
  // allocation error gives a SecCallError.
  const bool mismatch = result == 0 || (ERR_GET_LIB(code) == ERR_LIB_CMS &&
                                        (reason == CMS_R_VERIFICATION_FAILURE ||
                                         reason == CMS_R_MESSAGEDIGEST_ATTRIBUTE_WRONG_LENGTH));
  if (!mismatch) return std::unexpected(takeSecCallError(function));
  ERR_clear_error();
  return CmsSignerStatus{CmsSignerStatus::InvalidSignature, 0, {}};
}

}  // namespace

std::expected<CmsDecoder, SecCallError> CmsDecoder::make(
    std::span<const std::uint8_t> message, std::span<const std::uint8_t> detachedContent) {
  auto bio =
      secCall(BIO_new_mem_buf(message.data(), static_cast<int>(message.size())), "BIO_new_mem_buf");
  if (!bio) return std::unexpected(bio.error());
  const zv::openssl::BioPtr source(*bio);
  auto decoded = secCall(d2i_CMS_bio(source.get(), nullptr), "d2i_CMS_bio");
  if (!decoded) return std::unexpected(decoded.error());
  return CmsDecoder(zv::openssl::CmsPtr(*decoded),
                    std::vector<std::uint8_t>(detachedContent.begin(), detachedContent.end()));
}

std::expected<CmsSignerStatus, SecCallError> CmsDecoder::copySignerStatus(
    std::size_t index, const std::vector<zv::Certificate>& certificates) const {
  CMS_ContentInfo* cms = message_.get();
  auto signers = secCall(CMS_get0_SignerInfos(cms), "CMS_get0_SignerInfos");
  if (!signers) return std::unexpected(signers.error());
  const int count = sk_CMS_SignerInfo_num(*signers);
  if (count <= 0) return CmsSignerStatus{CmsSignerStatus::Unsigned, 0, {}};
  // Indexes start at 0: with one signer, index 1 ends here.
  if (index >= static_cast<std::size_t>(count))
    return CmsSignerStatus{CmsSignerStatus::InvalidIndex, 0, {}};
  CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(*signers, static_cast<int>(index));

  // The signer's certificate: from the message, or else from the package's list.
  zv::openssl::X509StackPtr extra(sk_X509_new_null());
  for (const auto& certificate : certificates) {
    // The stack gets its own reference to each certificate, given back on the next line if the
    // push fails.
    if (!extra || X509_up_ref(certificate.get()) != 1) break;
    if (sk_X509_push(extra.get(), certificate.get()) <= 0) X509_free(certificate.get());
  }
  // The return value is the number of signers matched, so 0 is no error here; the null check below
  // catches a signer left without a certificate. The match is stored in the shared message,
  // although this method is const.
  if (CMS_set1_signers_certs(cms, extra.get(), 0) < 0)
    return std::unexpected(takeSecCallError("CMS_set1_signers_certs"));
  X509* signerCertificate = nullptr;
  CMS_SignerInfo_get0_algs(signer, nullptr, &signerCertificate, nullptr, nullptr);
  if (signerCertificate == nullptr)
    return CmsSignerStatus{CmsSignerStatus::InvalidCertificate, X509_V_ERR_UNSPECIFIED,
                           "the signer's certificate is neither in the signature nor the package"};

  // The signature over the signed attributes, which hold the content's digest.
  if (CMS_signed_get_attr_count(signer) >= 0) {
    const int verified = CMS_SignerInfo_verify(signer);
    if (verified != 1) return verdictOfFailure(verified, "CMS_SignerInfo_verify");
  }
  // The content itself, run through the digests the message asks for.
  auto content = secCall(BIO_new_mem_buf(content_.data(), static_cast<int>(content_.size())),
                         "BIO_new_mem_buf");
  if (!content) return std::unexpected(content.error());
  // On success the digest filters sit on top of the content's BIO; on failure that BIO is still
  // ours to free.
  BIO* digesting = CMS_dataInit(cms, *content);
  if (digesting == nullptr) {
    BIO_free(*content);
    return std::unexpected(takeSecCallError("CMS_dataInit"));
  }
  const zv::openssl::BioPtr chain(digesting);  // frees the content's BIO with it
  std::array<char, 4096> buffer;
  // The bytes are discarded: reading is what feeds the digests, so the loop must finish before the
  // content check. Content of 10000 bytes arrives as 4096, 4096 and 1808, and a fourth read ends
  // the loop.
  while (BIO_read(chain.get(), buffer.data(), static_cast<int>(buffer.size())) > 0) {
  }
  // Without signed attributes, this call checks the signature itself directly against the
  // content's digest.
  const int matched = CMS_SignerInfo_verify_content(signer, chain.get());
  if (matched != 1) return verdictOfFailure(matched, "CMS_SignerInfo_verify_content");

  // The chain, with the message's own certificates and the package's as intermediates.
  std::vector<zv::Certificate> chainCertificates{wrapped(signerCertificate)};
  zv::openssl::X509StackPtr embedded(CMS_get1_certs(cms));
  // The stack is null when the message carries no certificates.
  for (int position = 0; embedded && position < sk_X509_num(embedded.get()); ++position)
    chainCertificates.push_back(wrapped(sk_X509_value(embedded.get(), position)));
  chainCertificates.insert(chainCertificates.end(), certificates.begin(), certificates.end());
  ERR_clear_error();
  auto trust = zv::CertificateTrust::create(std::move(chainCertificates));
  // Failing to set up the evaluation is an error with code 0, whereas a failed evaluation below is
  // a verdict on the certificate.
  if (!trust) return std::unexpected(SecCallError{0, trust.error()});
  auto evaluated = trust->evaluate();
  if (!evaluated)
    return CmsSignerStatus{CmsSignerStatus::InvalidCertificate, evaluated.error().code,
                           evaluated.error().text};
  return CmsSignerStatus{CmsSignerStatus::Valid, 0, {}};
}

}  // namespace dravik
