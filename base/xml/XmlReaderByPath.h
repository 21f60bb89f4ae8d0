#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/xml/XmlDocument.h"
#include "base/xml/XmlNode.h"

namespace zv {

// Reads elements by a path of local names: each name selects the child elements of that local
// name, whatever prefix or namespace they carry (case-sensitive). For documents whose element
// prefixes are not to be trusted or need not be declared.
class XmlReaderByPath {
 public:
  using Path = std::vector<std::string_view>;

  // Every element reached from `from` through the path, in document order.
  static std::vector<XmlNode> elements(const XmlNode& from, const Path& path);
  // As above, the first name matching the root element itself.
  static std::vector<XmlNode> elements(const XmlDocument& document, const Path& path);

  // The element at the path when exactly one is there; none when it is missing or repeated.
  static std::optional<XmlNode> uniqueElement(const XmlNode& from, const Path& path);
  // The direct text of uniqueElement.
  static std::optional<std::string> uniqueText(const XmlNode& from, const Path& path);
};

}  // namespace zv
