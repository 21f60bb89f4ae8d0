/*
 * Writes key information as XML, one X509Data element per clause with an issuer and serial pair
 * for each certificate named.
 */
#include "base/server/signing/KeyInfo.h"

namespace zv {

XmlElement KeyInfo::xmlElement() const {
  auto element = XmlElement::create("KeyInfo");
  // Relies on the by-value parameter referring to the same underlying element.
  writeInto(element);
  return element;
}

void KeyInfo::writeInto(XmlElement element) const {
  // An empty id counts as absent.
  if (id && !id->empty()) element.setAttribute("Id", *id);
  for (const auto& clause : clauses) {
    auto data = element.appendElement("X509Data");
    for (const auto& issuerSerial : clause.issuerSerials) {
      auto pair = data.appendElement("X509IssuerSerial");
      pair.appendElement("X509IssuerName").setText(issuerSerial.issuerName);
      pair.appendElement("X509SerialNumber").setText(issuerSerial.serialNumber);
    }
  }
}

}  // namespace zv
