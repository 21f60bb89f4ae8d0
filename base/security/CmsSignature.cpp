/*
 * Parses a detached CMS signature, lists its signer's chain and verifies it against content in two
 * passes. The first pass checks the signature alone, so a mismatch is told apart from a signer
 * that is not trusted; the second repeats the check with the system's authorities. Both
 * signerChain() and verify() pick the signer's certificate from those the structure carries.
 */
#include "base/security/CmsSignature.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "base/security/SystemTrustStore.h"

namespace zv {
namespace {

// The BIO reads the caller's bytes in place, so they must outlive it.
openssl::BioPtr memoryBio(std::span<const std::uint8_t> bytes) {
  return openssl::BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Matches the first signer against the certificates; a comparison result of 0 means equal. The
// pointer returned belongs to the stack and is valid only as long as that is.
X509* signerCertificate(CMS_ContentInfo* cms, STACK_OF(X509) * certificates) {
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
  if (!signers || sk_CMS_SignerInfo_num(signers) == 0) return nullptr;
  CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
  for (int i = 0; i < sk_X509_num(certificates); ++i) {
    X509* certificate = sk_X509_value(certificates, i);
    if (CMS_SignerInfo_cert_cmp(signer, certificate) == 0) return certificate;
  }
  return nullptr;
}

}  // namespace

std::expected<CmsSignature, std::string> CmsSignature::parse(std::span<const std::uint8_t> der) {
  // The upper bound keeps the size within the int that memoryBio casts it to.
  if (der.empty() || der.size() > INT32_MAX) return std::unexpected("no CMS signature");
  auto bio = memoryBio(der);
  openssl::CmsPtr cms(d2i_CMS_bio(bio.get(), nullptr));
  if (!cms) return std::unexpected(openssl::takeErrorText("not a CMS structure"));
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
    return std::unexpected("the CMS structure is not signed data");
  return CmsSignature(std::move(cms));
}

std::vector<Certificate> CmsSignature::signerChain() const {
  openssl::X509StackPtr certificates(CMS_get1_certs(cms_.get()));
  std::vector<Certificate> chain;
  if (!certificates) return chain;
  X509* current = signerCertificate(cms_.get(), certificates.get());
  std::vector<X509*> used;
  // The list of visited certificates stops a loop, such as two certificates that each name the
  // other as issuer.
  while (current && std::find(used.begin(), used.end(), current) == used.end()) {
    used.push_back(current);
    // The Certificate frees one reference and the stack keeps its own, so one is added.
    X509_up_ref(current);
    chain.emplace_back(openssl::X509Ptr(current));
    // Equal issuer and subject names mark the top of the chain. Otherwise the first carried
    // certificate that could have issued this one is next; if there is none, the chain ends short
    // of a root.
    if (X509_NAME_cmp(X509_get_issuer_name(current), X509_get_subject_name(current)) == 0) break;
    X509* issuer = nullptr;
    for (int i = 0; i < sk_X509_num(certificates.get()) && !issuer; ++i) {
      X509* candidate = sk_X509_value(certificates.get(), i);
      if (X509_check_issued(candidate, current) == X509_V_OK) issuer = candidate;
    }
    current = issuer;
  }
  return chain;
}

CmsSignature::Verification CmsSignature::verify(std::span<const std::uint8_t> content,
                                                std::uint32_t requiredPurpose) const {
  ERR_clear_error();
  // First the signature itself, with no judgement of who made it.
  auto data = memoryBio(content);
  // CMS_BINARY has the content hashed byte for byte, without line-ending conversion; the other
  // flag leaves out the chain check.
  if (CMS_verify(cms_.get(), nullptr, nullptr, data.get(), nullptr,
                 CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
    return {Outcome::badSignature, openssl::takeErrorText("the signature does not verify")};

  openssl::X509StackPtr certificates(CMS_get1_certs(cms_.get()));
  X509* leaf = certificates ? signerCertificate(cms_.get(), certificates.get()) : nullptr;
  if (!leaf) return {Outcome::badSignature, "the signer's certificate is missing"};
  // The flag is set only when the leaf has an extended key usage extension, so a leaf without one
  // passes. With one, a single bit in common with requiredPurpose is enough.
  if (requiredPurpose != 0 && (X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) &&
      (X509_get_extended_key_usage(leaf) & requiredPurpose) == 0)
    return {Outcome::untrusted, "the signer's certificate is not for this purpose"};

  auto store = SystemTrustStore::load();
  // The first pass has read the BIO to its end, so the second needs a fresh one over the same
  // content.
  data = memoryBio(content);
  if (!store || CMS_verify(cms_.get(), nullptr, store.get(), data.get(), nullptr, CMS_BINARY) != 1)
    return {Outcome::untrusted, openssl::takeErrorText("the signer is not trusted")};
  return {Outcome::valid, {}};
}

}  // namespace zv
