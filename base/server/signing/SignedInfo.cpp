/*
 * Writes the SignedInfo element: its two algorithm names, then one child per reference. Both entry
 * points refuse an empty reference list before they touch or create an element.
 */
#include "base/server/signing/SignedInfo.h"

namespace zv {

std::expected<XmlElement, XmlSignatureFailure> SignedInfo::xmlElement() const {
  if (references.empty()) return std::unexpected(SignedInfoError{});
  auto element = XmlElement::create("SignedInfo");
  if (auto written = writeInto(element); !written) return std::unexpected(written.error());
  return element;
}

std::expected<void, XmlSignatureFailure> SignedInfo::writeInto(XmlElement element) const {
  if (references.empty()) return std::unexpected(SignedInfoError{});
  if (id && !id->empty()) element.setAttribute("Id", *id);
  // The name is fixed, so it has to stay in step with the canonical form SignedXml signs.
  element.appendElement("CanonicalizationMethod")
      .setAttribute("Algorithm", XmlTransformAlgorithm::c14n().name());
  element.appendElement("SignatureMethod")
      .setAttribute("Algorithm", signatureAlgorithm->signatureMethod().name());
  for (const auto& reference : references) reference->writeInto(element.appendElement("Reference"));
  return {};
}

}  // namespace zv
