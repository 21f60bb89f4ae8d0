/*
 * Computes an XML signature in two stages. The digest of each reference is stored first; then
 * SignedInfo, which contains those digests, is canonicalized, hashed and signed. The signature is
 * not inserted into the element here, so the canonical forms are prepared to match what a verifier
 * will see after insertion.
 */
#include "base/server/signing/SignedXml.h"

#include <algorithm>

#include "base/server/signing/RSASHASignatureOperator.h"
#include "base/server/signing/XmlSignatureAlgorithmProvider.h"
#include "base/xml/XmlCanonicalizer.h"

namespace zv {

std::expected<void, XmlSignatureFailure> SignedXml::computeSignature() {
  const auto& references = signature.signedInfo.references;
  std::vector<std::pair<int, ReferencePtr>> ordered;
  for (size_t index = 0; index < references.size(); ++index)
    ordered.emplace_back(referenceLevel(index, references), references[index]);
  // A reference comes after the one it points at, since its level is one higher. The stable sort
  // keeps the order of adding within a level: levels 1, 0, 0 for A, B, C give B, C, A.
  std::ranges::stable_sort(ordered, {}, &std::pair<int, ReferencePtr>::first);
  for (const auto& [level, reference] : ordered) {
    auto digest = referencedDigest(*reference);
    if (!digest) return std::unexpected(digest.error());
    // Digests stored before a later failure stay in place, even though the signature value is not
    // updated.
    reference->digestValue = std::move(*digest);
  }

  // This must follow the loop, because the digests become part of the text that is signed.
  auto signedInfo = canonicalSignedInfo();
  if (!signedInfo) return std::unexpected(signedInfo.error());
  const auto& algorithm = signature.signedInfo.signatureAlgorithm;
  // The hash is made here and signDigest only pads and signs it, so both must use the same hash of
  // the algorithm.
  auto value =
      RSASHASignatureOperator(algorithm).signDigest(algorithm->digest(*signedInfo), signingKey);
  if (!value) return std::unexpected(value.error());
  signature.signatureValue = std::move(*value);
  return {};
}

std::expected<std::vector<std::uint8_t>, XmlSignatureFailure> SignedXml::referencedDigest(
    const Reference& reference) const {
  // Only the whole element: the enveloped signature, not yet inside it, would be left out.
  if (!reference.uri || !reference.uri->empty())
    return std::unexpected(
        SignedXmlError{SignedXmlError::Code::unsupportedReferenceUri, reference.uri.value_or("")});
  // Leaving out Signature elements keeps the digest the same after the signature has been
  // inserted.
  auto canonical = XmlCanonicalizer::canonicalForm(
      element, XmlCanonicalizer::ExcludedElement{"Signature", std::string(kXmlDsigNamespaceUrl)});
  if (!canonical) return std::unexpected(canonical.error());
  return XmlSignatureAlgorithmProvider::makeAlgorithm(reference.digestMethod)->digest(*canonical);
}

std::expected<std::string, XmlSignatureFailure> SignedXml::canonicalSignedInfo() const {
  // A temporary parent stands in for the real Signature, so that SignedInfo inherits the
  // namespaces it will have in place.
  auto holder = XmlElement::create("Signature");
  for (const auto& [prefix, uri] : namespacesWhereSignatureStands)
    if (!holder.declareNamespace(prefix, uri)) return std::unexpected(SignatureError{});
  if (!holder.declareNamespace("", kXmlDsigNamespaceUrl)) return std::unexpected(SignatureError{});
  auto signedInfo = holder.appendElement("SignedInfo");
  if (auto written = signature.signedInfo.writeInto(signedInfo); !written)
    return std::unexpected(written.error());
  auto canonical = XmlCanonicalizer::canonicalForm(signedInfo);
  if (!canonical) return std::unexpected(canonical.error());
  return *canonical;
}

}  // namespace zv
