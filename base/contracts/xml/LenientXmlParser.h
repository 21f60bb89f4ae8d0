#pragma once

#include <expected>
#include <string_view>

#include "base/xml/XmlDocument.h"
#include "base/xml/XmlError.h"

namespace zv {

// Second chance for XML text that the strict parser refused: libxml2's recovery mode repairs
// what it can (unclosed or mismatched tags, stray "<" and "&"). It keeps the strict parser's
// safety: no DTD is loaded, no entity is expanded, nothing is fetched.
class LenientXmlParser {
 public:
  enum class Failure { Unparsable, NoNodes, NoRootElement };
  struct Error {
    Failure failure;
    XmlError detail;
  };

  // Blank text between elements is dropped, as the strict parse of client items does.
  static std::expected<XmlDocument, Error> parse(std::string_view text);
};

}  // namespace zv
