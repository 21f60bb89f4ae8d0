#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "base/security/PrivateKey.h"
#include "base/server/signing/Signature.h"
#include "base/server/signing/SignedXmlErrors.h"
#include "base/server/signing/SignedXmlIdentifiers.h"
#include "base/xml/XmlElement.h"

namespace zv {

// One signing operation over one element: references are added, the digests and the signature
// value computed once, and the signature rendered for the caller to insert.
class SignedXml {
 public:
  using DigestMethod = XmlDigestMethod;
  using SignatureMethod = XmlSignatureMethod;
  using TransformAlgorithm = XmlTransformAlgorithm;
  static constexpr std::string_view xmlDsigNamespaceUrl = kXmlDsigNamespaceUrl;

  SignedXml(XmlElement element, PrivateKey signingKey, XmlSignatureAlgorithmPtr signatureAlgorithm)
      : element(std::move(element)),
        signingKey(std::move(signingKey)),
        signature(std::nullopt, std::move(signatureAlgorithm)) {}

  XmlElement element;
  PrivateKey signingKey;
  Signature signature;
  // Prefixed namespace declarations in scope where the signature will stand. Canonical XML
  // renders them on "SignedInfo" when a verifier canonicalizes it in place, so the signed bytes
  // must carry them too.
  std::vector<std::pair<std::string, std::string>> namespacesWhereSignatureStands;

  void addReference(ReferencePtr reference) {
    signature.signedInfo.references.push_back(std::move(reference));
  }
  std::expected<XmlElement, XmlSignatureFailure> xmlElement() const {
    return signature.xmlElement();
  }

  // Sets every reference's digest and then the signature value; a failure leaves the value as it
  // was.
  std::expected<void, XmlSignatureFailure> computeSignature();

 private:
  std::expected<std::vector<std::uint8_t>, XmlSignatureFailure> referencedDigest(
      const Reference& reference) const;
  std::expected<std::string, XmlSignatureFailure> canonicalSignedInfo() const;
};

}  // namespace zv
