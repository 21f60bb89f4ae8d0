#pragma once

#include <expected>
#include <string>

#include "base/xml/XmlElement.h"
#include "base/xml/XmlError.h"

namespace zv {

// XML held as text.
struct XmlWrapper {
  std::string xml;

  // Only text that parses as one XML element.
  static std::expected<XmlWrapper, XmlError> make(std::string xml);
  // The canonical text of the element (comments not kept).
  std::expected<void, XmlError> update(const XmlElement& element);
};

}  // namespace zv
