/*
 * Signs XML elements with RSA over SHA-1 or SHA-256 and computes the matching digests. Both sign
 * overloads meet in signedElement, which describes one enveloped reference to the whole document,
 * has SignedXml compute the values and returns the finished Signature element. One overload hands
 * that element back unattached, the other appends it to a parent in the same tree. The algorithm
 * objects themselves are chosen by GUID in makeSignatureAlgorithm.
 */
#include "base/server/signing/XmlSignatureAlgorithm.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/server/signing/SignedXml.h"
#include "base/server/signing/SigningCertificate.h"
#include "base/server/signing/XmlSignatureAlgorithmProvider.h"

namespace zv {
namespace {

std::vector<std::uint8_t> digestWith(const EVP_MD* md, std::span<const std::uint8_t> bytes) {
  // Sized from the hash, so 20 bytes for SHA-1 and 32 for SHA-256, then cut to the length OpenSSL
  // reports.
  std::vector<std::uint8_t> digest(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int length = 0;
  // EVP_Digest returns 1 on success; anything else is thrown, so a caller gets a whole digest or
  // an exception.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, md, nullptr) != 1)
    throw std::bad_alloc();
  digest.resize(length);
  return digest;
}

}  // namespace

const Uuid& RsaSha1XmlSignatureAlgorithm::typeId() {
  static const Uuid value = uuidLiteral("BC4EBC42-ACFC-4A51-90C3-4DE2F09486D5");
  return value;
}

const Uuid& RsaSha256XmlSignatureAlgorithm::typeId() {
  static const Uuid value = uuidLiteral("CCA0ED19-C894-4E75-89B2-ABAD4D4634D2");
  return value;
}

std::vector<std::uint8_t> RsaSha1XmlSignatureAlgorithm::digest(
    std::span<const std::uint8_t> bytes) const {
  return digestWith(EVP_sha1(), bytes);
}

std::vector<std::uint8_t> RsaSha256XmlSignatureAlgorithm::digest(
    std::span<const std::uint8_t> bytes) const {
  return digestWith(EVP_sha256(), bytes);
}

std::vector<std::uint8_t> XmlSignatureAlgorithm::digest(std::string_view bytes) const {
  return digest(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<XmlSignatureAlgorithmPtr, XmlSignatureAlgorithmError> makeSignatureAlgorithm(
    const Uuid& uuid) {
  // The GUID passed on equals the type's GUID here, which keeps id() and typeIdentifier() the
  // same.
  if (uuid == RsaSha1XmlSignatureAlgorithm::typeId())
    return std::make_shared<RsaSha1XmlSignatureAlgorithm>(uuid);
  if (uuid == RsaSha256XmlSignatureAlgorithm::typeId())
    return std::make_shared<RsaSha256XmlSignatureAlgorithm>(uuid);
  return std::unexpected(XmlSignatureAlgorithmError::unrecognizedIdentifier(uuid.uuidString()));
}

std::expected<XmlElement, XmlSignatureFailure> XmlSignatureAlgorithm::signedElement(
    const XmlElement& element, const SigningCertificate& certificate,
    const std::optional<XmlElement>& signatureParent) const {
  const auto& digestName = digestAlgorithmName();
  const auto& valid = XmlDigestMethod::validNames();
  // An unlisted name comes back as an ordinary error here, whereas makeAlgorithm below throws for
  // a method it doesn't know.
  if (std::ranges::find(valid, digestName) == valid.end())
    return std::unexpected(XmlSignatureAlgorithmError::unrecognizedDigestMethod(digestName));
  const XmlDigestMethod digestMethod(digestName);

  SignedXml signedXml(element, certificate.privateKey(),
                      XmlSignatureAlgorithmProvider::makeAlgorithm(digestMethod));
  // Inclusive canonicalization writes inherited namespace declarations into SignedInfo. The
  // signature is computed before it is attached, so the parent's prefixes must be supplied now, or
  // the value would stop matching once the element stands in the document.
  if (signatureParent)
    signedXml.namespacesWhereSignatureStands = signatureParent->prefixedNamespacesInScope();
  auto reference = std::make_shared<Reference>(digestMethod);
  // An empty URI refers to the whole document around the signature. The enveloped transform leaves
  // the signature itself out of the digest; without it, inserting the signature would change what
  // was signed.
  reference->uri = "";
  reference->transformChain.transforms.push_back(
      std::make_shared<XmlDsigEnvelopedSignatureTransform>(
          XmlTransformAlgorithm::envelopedSignature().name()));
  signedXml.addReference(reference);
  // The certificate is named by issuer and serial number, not embedded, so a verifier must already
  // hold it.
  signedXml.signature.keyInfo.clauses.push_back(
      KeyInfoX509Data{{X509IssuerSerial{certificate.issuerName(), certificate.serialNumber()}}});

  if (auto computed = signedXml.computeSignature(); !computed)
    return std::unexpected(computed.error());
  return signedXml.xmlElement();
}

std::expected<XmlElement, XmlSignatureFailure> XmlSignatureAlgorithm::sign(
    const XmlElement& xmlElement, const SigningCertificate& certificate) const {
  return signedElement(xmlElement, certificate, std::nullopt);
}

std::expected<void, XmlSignatureFailure> XmlSignatureAlgorithm::sign(
    const XmlElement& element, XmlElement signatureParentElement,
    const SigningCertificate& certificate) const {
  // Checked before any signing, so a parent from another document is left unchanged.
  if (!element.isInSameTree(signatureParentElement))
    return std::unexpected(XmlSignatureAlgorithmError::of(
        XmlSignatureAlgorithmError::Code::elementsNotFromSameDocument));
  auto signature = signedElement(element, certificate, signatureParentElement);
  if (!signature) return std::unexpected(signature.error());
  // The parent is a handle passed by value, so appending through it changes the caller's tree. It
  // happens last, and a failed signing appends nothing.
  signatureParentElement.appendCopy(*signature);
  return {};
}

std::expected<void, XmlSignatureAlgorithmError> XmlSignatureAlgorithm::verify(
    const XmlElement& xmlElement, const std::vector<SigningCertificate>& certificates) const {
  using Code = XmlSignatureAlgorithmError::Code;
  // The order decides the error: with neither a signature nor certificates, the answer is
  // signatureNotFound.
  if (!findSignatureElement(xmlElement))
    return std::unexpected(XmlSignatureAlgorithmError::of(Code::signatureNotFound));
  if (certificates.empty())
    return std::unexpected(XmlSignatureAlgorithmError::of(Code::noCertificatesProvided));
  return std::unexpected(XmlSignatureAlgorithmError::of(Code::signatureNotVerified));
}

std::optional<XmlElement> XmlSignatureAlgorithm::findSignatureElement(const XmlElement& element) {
  return element.firstChildElement("Signature");
}

}  // namespace zv
