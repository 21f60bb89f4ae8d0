#include "base/contracts/xml/XmlChildNodes.h"

namespace zv {

std::vector<XmlNode> childNodes(const XmlNode& node) {
  std::vector<XmlNode> children;
  if (!node.isElement()) return children;
  for (xmlNode* child = node.handle()->children; child != nullptr; child = child->next) {
    children.emplace_back(child);
  }
  return children;
}

std::optional<std::string> nodeText(const XmlNode& node) {
  if (node.isElement() || node.isAttribute() || node.isText()) return node.textContent();
  return std::nullopt;
}

}  // namespace zv
