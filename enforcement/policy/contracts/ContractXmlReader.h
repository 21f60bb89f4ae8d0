#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/contracts/xml/ElementPathQuery.h"
#include "base/xml/XmlDocument.h"
#include "base/xml/XmlNode.h"

namespace qel {

// The value readers of one contract type over one parsed client item. Each path is relative
// to the type's root path and joined to it as written ("/ApplicationControlPolicyContract/" and
// "Priority"); a type without a root path queries the path alone. Prefixes resolve through the
// root element's declarations, and unprefixed steps also match the server's default namespace
// (ElementPathQuery). No reader trims text. Misses are logged on the contract log with the
// enforcement family's texts (a missing string logs two lines, a missing integer, Boolean or file
// path three, a missing array none), at debug level: an absent optional element is no fault. A
// path that cannot be queried is an error.
class ContractXmlReader {
 public:
  ContractXmlReader(const zv::XmlDocument& document, std::optional<std::string> rootPath);

  const zv::XmlDocument& document() const { return *document_; }
  const std::optional<std::string>& rootPath() const { return rootPath_; }
  std::string query(std::string_view path) const;

  // The matching elements (possibly none); nothing when the path cannot be queried.
  std::optional<std::vector<zv::XmlNode>> getNodes(std::string_view path) const;
  std::optional<zv::XmlNode> getFirstNode(std::string_view path) const;
  // The first node's text, its descendants' text included; an empty element gives "".
  std::optional<std::string> stringValue(std::string_view path) const;
  // The string with a "/" appended when it is not empty and does not end in one.
  std::optional<std::string> filePathValue(std::string_view path) const;
  // The string read leniently ("12abc" is 12); 0 when missing.
  std::int64_t integerValue(std::string_view path) const;
  // The text of every child node of the first matching node, in document order (comments
  // left out).
  std::vector<std::string> arrayValue(std::string_view path) const;
  // True exactly for the text "true".
  bool booleanValue(std::string_view path) const;

 private:
  const zv::XmlDocument* document_;
  std::optional<std::string> rootPath_;
  zv::ElementPathQuery query_;
};

}  // namespace qel
