/*
 * Turns an XML signature error into one English sentence, adding the stored value for the two
 * codes that carry one.
 */
#include "base/server/signing/XmlSignatureAlgorithmError.h"

namespace zv {

std::string XmlSignatureAlgorithmError::description() const {
  switch (code) {
    case Code::unrecognizedIdentifier:
      return "The XML signing algorithm identifier " + value + " is unrecognized.";
    case Code::unrecognizedDigestMethod:
      return "The digest method name " + value + " is unrecognized.";
    case Code::signatureNotFound:
      return "No embedded XML signature with element name <Signature> was found.";
    case Code::signatureNotVerified:
      return "The embedded XML signature could not be verified.";
    case Code::noCertificatesProvided:
      return "No certificates were provided to the verification function.";
    case Code::elementsNotFromSameDocument:
      return "The XML element to be signed and the <Signature> parent element are from "
             "different documents.";
  }
  // Reached only when code holds a value outside the enumeration. With no default case, compilers
  // that warn about unhandled enumerators can point out a newly added code.
  return {};
}

}  // namespace zv
