#include "enforcement/policy/contracts/ContractXmlReader.h"

#include "base/contracts/xml/XmlChildNodes.h"
#include "enforcement/policy/contracts/ContractValues.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {
namespace {

// A value reader that finds no element gives its default (nothing, 0, false) and goes on: the
// element is an optional one, whose absence is no fault, so these lines are written at debug
// level. A contract that needs an element says so in a line of its own (a missing ItemId).
template <typename... Args>
void missing(fmt::format_string<Args...> format, Args&&... args) {
  XmlBasedContract::log().debug(format, std::forward<Args>(args)...);
}

}  // namespace

ContractXmlReader::ContractXmlReader(const zv::XmlDocument& document,
                                     std::optional<std::string> rootPath)
    : document_(&document), rootPath_(std::move(rootPath)), query_(document) {}

std::string ContractXmlReader::query(std::string_view path) const {
  return rootPath_ ? *rootPath_ + std::string(path) : std::string(path);
}

std::optional<std::vector<zv::XmlNode>> ContractXmlReader::getNodes(std::string_view path) const {
  const auto full = query(path);
  auto nodes = query_.select(full);
  if (!nodes) {
    XmlBasedContract::log().error("Unable to get xml nodes for XPath '{}': {}", full,
                                  nodes.error().description());
    return std::nullopt;
  }
  return std::move(*nodes);
}

std::optional<zv::XmlNode> ContractXmlReader::getFirstNode(std::string_view path) const {
  auto nodes = getNodes(path);
  if (!nodes || nodes->empty()) {
    missing("XMLNodes is null for XPath '{}'.", path);
    return std::nullopt;
  }
  return nodes->front();
}

std::optional<std::string> ContractXmlReader::stringValue(std::string_view path) const {
  const auto node = getFirstNode(path);
  if (!node) {
    missing("Unable to get xml node value for XPath '{}'", path);
    return std::nullopt;
  }
  return zv::nodeText(*node).value_or("");
}

std::optional<std::string> ContractXmlReader::filePathValue(std::string_view path) const {
  auto value = stringValue(path);
  if (!value) {
    missing("Can't get file path value from Xml doc. Returning nil");
    return std::nullopt;
  }
  if (!value->empty() && value->back() != '/') value->push_back('/');
  return value;
}

std::int64_t ContractXmlReader::integerValue(std::string_view path) const {
  const auto value = stringValue(path);
  if (!value) {
    missing("Can't get integer value from Xml doc. Returning 0");
    return 0;
  }
  return lenientInteger(*value);
}

std::vector<std::string> ContractXmlReader::arrayValue(std::string_view path) const {
  std::vector<std::string> values;
  const auto nodes = getNodes(path);
  if (!nodes || nodes->empty()) return values;
  // Comments and processing instructions between the entries hold no value.
  for (const auto& child : zv::childNodes(nodes->front()))
    if (auto text = zv::nodeText(child)) values.push_back(std::move(*text));
  return values;
}

bool ContractXmlReader::booleanValue(std::string_view path) const {
  const auto value = stringValue(path);
  if (!value) {
    missing("Can't get boolean value from Xml doc. Returning false");
    return false;
  }
  return *value == "true";
}

}  // namespace qel
