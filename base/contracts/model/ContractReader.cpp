/*
 * Turns paths within a client item's XML into typed values. The typed reads go through firstNode,
 * and that through nodes and join, so only the first match counts and an unreadable path is
 * treated like a missing node. Array, boolean and integer reads then log at debug level and return
 * a default, whereas baseProperties returns an error, which lets its caller refuse the item.
 */
#include "base/contracts/model/ContractReader.h"

#include "base/contracts/model/ContractLoggers.h"
#include "base/contracts/model/ContractValues.h"
#include "base/contracts/xml/XmlChildNodes.h"

namespace zv {

// Keeps a pointer to the document, so the document must outlive the reader.
ContractReader::ContractReader(const XmlDocument& document, std::string_view rootPath)
    : document_(&document), rootPath_(rootPath), query_(document) {}

std::string ContractReader::join(std::string_view relativePath) const {
  // Root "/" with "A/b" gives "/A/b", and root "/A" with "/b/" gives the same. A lone "/" survives
  // the trimming at the end.
  std::string path = rootPath_;
  while (!relativePath.empty() && relativePath.front() == '/') relativePath.remove_prefix(1);
  if (path.empty() || path.back() != '/') path += '/';
  path += relativePath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::expected<std::vector<XmlNode>, XmlError> ContractReader::nodes(std::string_view path) const {
  return query_.select(join(path));
}

std::optional<XmlNode> ContractReader::firstNode(std::string_view path) const {
  auto found = nodes(path);
  if (!found) {
    // Only an unreadable path is logged here; a valid path without matches returns none silently
    // and is left to the caller.
    xmlLogger().debug("XML nodes missing or empty for path {}.", path);
    return std::nullopt;
  }
  if (found->empty()) return std::nullopt;
  return found->front();
}

std::optional<std::string> ContractReader::text(std::string_view path) const {
  const auto node = firstNode(path);
  if (!node) return std::nullopt;
  return nodeText(*node);
}

std::vector<std::string> ContractReader::arrayValue(std::string_view path) const {
  const auto node = firstNode(path);
  if (!node) {
    xmlLogger().debug("Couldn't get array from XML document for path {}; returning empty array.",
                      path);
    return {};
  }
  std::vector<std::string> values;
  for (const auto& child : childNodes(*node)) {
    if (auto value = nodeText(child)) values.push_back(std::move(*value));
  }
  return values;
}

std::vector<Uuid> ContractReader::uuidArray(std::string_view path) const {
  std::vector<Uuid> ids;
  for (const auto& text : arrayValue(path)) {
    if (const auto id = Uuid::parse(text)) ids.push_back(*id);
  }
  return ids;
}

bool ContractReader::booleanValue(std::string_view path) const {
  const auto value = text(path);
  if (!value) {
    xmlLogger().debug("Couldn't get boolean value from XML document for path {}; returning false.",
                      path);
    return false;
  }
  // The comparison is exact, so "True" or "1" reads as false, and without a log line.
  return *value == "true";
}

std::int64_t ContractReader::integerValue(std::string_view path) const {
  const auto value = text(path);
  const auto number = value ? parseDecimalInteger(*value) : std::nullopt;
  if (!number) {
    xmlLogger().debug("Couldn't get integer value from XML document for path {}; returning 0.",
                      path);
    return 0;
  }
  return *number;
}

std::expected<BaseProperties, XmlBasedContractError> ContractReader::baseProperties(
    std::string_view nameXPath, std::string_view itemIdXPath) const {
  // The id is checked first, so when both values are missing the error names the id path.
  const auto idText = text(itemIdXPath);
  const auto id = idText ? Uuid::parse(*idText) : std::nullopt;
  if (!id) return std::unexpected(XmlBasedContractError::invalidProperty(std::string(itemIdXPath)));
  auto name = text(nameXPath);
  if (!name) return std::unexpected(XmlBasedContractError::invalidProperty(std::string(nameXPath)));
  return BaseProperties{std::move(*name), *id};
}

}  // namespace zv
