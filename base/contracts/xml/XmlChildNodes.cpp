/*
 * Reads libxml2's child links and node types directly, for callers that must see text, comments
 * and other markup beside the elements.
 */
#include "base/contracts/xml/XmlChildNodes.h"

namespace zv {

std::vector<XmlNode> childNodes(const XmlNode& node) {
  std::vector<XmlNode> children;
  // Other nodes can have children too, such as the text nodes that hold an attribute's value; they
  // give the empty list here.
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

std::string nodeKindName(const XmlNode& node) {
  switch (node.handle()->type) {
    case XML_ELEMENT_NODE:
      return "element";
    case XML_TEXT_NODE:
      return "text";
    case XML_CDATA_SECTION_NODE:
      return "cdata";
    case XML_COMMENT_NODE:
      return "comment";
    case XML_PI_NODE:
      return "processing instruction";
    case XML_ENTITY_REF_NODE:
      return "entity reference";
    default:
      return "other";
  }
}

}  // namespace zv
