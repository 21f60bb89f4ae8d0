#pragma once

#include <string>

namespace zv {

// Failures of choosing a signature algorithm and of the XML signature operations every
// algorithm provides.
struct XmlSignatureAlgorithmError {
  enum class Code {
    unrecognizedIdentifier,
    unrecognizedDigestMethod,
    signatureNotFound,
    signatureNotVerified,
    noCertificatesProvided,
    elementsNotFromSameDocument,
  };

  Code code = Code::unrecognizedIdentifier;
  // The GUID (upper case) or the digest method name, for the first two codes.
  std::string value;

  static XmlSignatureAlgorithmError unrecognizedIdentifier(std::string id) {
    return {Code::unrecognizedIdentifier, std::move(id)};
  }
  static XmlSignatureAlgorithmError unrecognizedDigestMethod(std::string name) {
    return {Code::unrecognizedDigestMethod, std::move(name)};
  }
  static XmlSignatureAlgorithmError of(Code code) { return {code, {}}; }

  std::string description() const;
};

}  // namespace zv
