#pragma once

#include <string>

namespace zv {

enum class XmlErrorCode {
  ParseFailed,
  MissingRootElement,
  XPathFailed,
  NamespaceRegistrationFailed,
  OutOfMemory,
  CanonicalizationFailed,
};

// A failure of the XML layer with the library's own message, when it gave one.
struct XmlError {
  XmlErrorCode code;
  std::string detail;

  std::string description() const;
};

}  // namespace zv
