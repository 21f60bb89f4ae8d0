/*
 * Builds the complete Signature element from the parts held in the object, and passes on the
 * failure when the signed information has no references. It computes nothing, so the signature
 * value must be set beforehand.
 */
#include "base/server/signing/Signature.h"

#include "base/config/util/Base64.h"

namespace zv {

std::expected<XmlElement, XmlSignatureFailure> Signature::xmlElement() const {
  auto element = XmlElement::create("Signature");
  if (!element.declareNamespace("", kXmlDsigNamespaceUrl)) return std::unexpected(SignatureError{});
  if (id && !id->empty()) element.setAttribute("Id", *id);
  if (auto written = signedInfo.writeInto(element.appendElement("SignedInfo")); !written)
    return std::unexpected(written.error());
  auto value = element.appendElement("SignatureValue");
  if (signatureValueId && !signatureValueId->empty()) value.setAttribute("Id", *signatureValueId);
  // Before the value is computed, the SignatureValue element is still written, but without text.
  if (signatureValue) value.setText(base64Encode(*signatureValue));
  keyInfo.writeInto(element.appendElement("KeyInfo"));
  return element;
}

}  // namespace zv
