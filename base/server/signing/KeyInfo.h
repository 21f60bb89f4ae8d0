#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/xml/XmlElement.h"

namespace zv {

// A certificate named by its issuer and serial number, as the signing certificate gives them.
struct X509IssuerSerial {
  std::string issuerName;
  std::string serialNumber;
};

// The only kind of key information clause: X.509 data naming certificates.
struct KeyInfoX509Data {
  std::vector<X509IssuerSerial> issuerSerials;
};

// How a signature tells its verifier which key to use.
class KeyInfo {
 public:
  std::optional<std::string> id;
  std::vector<KeyInfoX509Data> clauses;

  XmlElement xmlElement() const;
  void writeInto(XmlElement element) const;
};

}  // namespace zv
