#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/contracts/xml/ElementPathQuery.h"
#include "base/xml/XmlDocument.h"
#include "base/xml/XmlError.h"
#include "base/xml/XmlNode.h"

namespace zv {

// The reading operations that every contract type uses on its client item XML. Each takes a
// path relative to the type's root path; the two are joined like file-system paths. A missing
// value falls back to its default with a debug line on the contract-reading log, which names
// the path as the caller gave it.
class ContractReader {
 public:
  ContractReader(const XmlDocument& document, std::string_view rootPath);

  const XmlDocument& document() const { return *document_; }
  // The root path and the relative path with exactly one "/" between them and none at the end.
  std::string join(std::string_view relativePath) const;

  // The nodes at the path in document order; an error for a malformed path or undeclared prefix.
  std::expected<std::vector<XmlNode>, XmlError> nodes(std::string_view path) const;
  // The first node, or none (an unreadable path is logged and counts as missing).
  std::optional<XmlNode> firstNode(std::string_view path) const;
  // The text of the first node, or none when there is no node.
  std::optional<std::string> text(std::string_view path) const;
  std::string textOrEmpty(std::string_view path) const { return text(path).value_or(""); }
  // The text of each child node of the first node, in document order; children without text
  // (comments, processing instructions) are skipped. Empty when the node is missing.
  std::vector<std::string> arrayValue(std::string_view path) const;
  // arrayValue with each entry read as a canonical UUID; other entries are left out silently.
  std::vector<Uuid> uuidArray(std::string_view path) const;
  // True only for the text "true"; false when missing.
  bool booleanValue(std::string_view path) const;
  // A decimal integer; 0 when missing or not one.
  std::int64_t integerValue(std::string_view path) const;

  // The item's id (read first; a canonical UUID) and its name (which may be empty).
  std::expected<BaseProperties, XmlBasedContractError> baseProperties(
      std::string_view nameXPath = "sdcac:Name",
      std::string_view itemIdXPath = "sdcac:ItemId") const;

 private:
  const XmlDocument* document_;
  std::string rootPath_;
  ElementPathQuery query_;
};

}  // namespace zv
