/*
 * Turns an XmlError into one sentence for display, a fixed summary per code followed by the
 * library's detail when there is one.
 */
#include "base/xml/XmlError.h"

namespace zv {

namespace {

std::string summary(XmlErrorCode code) {
  switch (code) {
    case XmlErrorCode::ParseFailed:
      return "The XML text could not be parsed";
    case XmlErrorCode::MissingRootElement:
      return "The XML document has no root element";
    case XmlErrorCode::XPathFailed:
      return "The XPath expression could not be evaluated";
    case XmlErrorCode::NamespaceRegistrationFailed:
      return "The namespace prefix could not be registered";
    case XmlErrorCode::OutOfMemory:
      return "The XML library ran out of memory";
    case XmlErrorCode::CanonicalizationFailed:
      return "The canonical form of the XML could not be made";
  }
  // Reached when the value matches no enumerator listed above.
  return "Unknown XML error";
}

}  // namespace

std::string XmlError::description() const {
  if (detail.empty()) return summary(code) + ".";
  return summary(code) + " (" + detail + ").";
}

}  // namespace zv
