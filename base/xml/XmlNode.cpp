/*
 * Reads names, namespaces, attributes, text and child elements straight from a libxml2 node,
 * without owning or changing it. Results are copied into strings or wrapped as further XmlNode
 * views, which need the document to stay alive. Attributes are viewed as nodes too, so name and
 * text methods serve both kinds. Text is gathered by walking child nodes instead of asking libxml2
 * for the content, which is what leaves entity references out.
 */
#include "base/xml/XmlNode.h"

#include <memory>

namespace zv {

namespace {

std::string text(const xmlChar* value) {
  return value != nullptr ? std::string(reinterpret_cast<const char*>(value)) : std::string();
}

bool isTextNode(const xmlNode* node) {
  return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE;
}

// Entity references contribute nothing: reading them would expand entities that the document
// declared itself, which text from outside must never get to do.
void collectText(const xmlNode* node, std::string& result) {
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (isTextNode(child)) {
      result += text(child->content);
    } else if (child->type == XML_ELEMENT_NODE) {
      collectText(child, result);
    }
  }
}

}  // namespace

bool XmlNode::isElement() const { return node_->type == XML_ELEMENT_NODE; }

bool XmlNode::isAttribute() const { return node_->type == XML_ATTRIBUTE_NODE; }

bool XmlNode::isText() const { return isTextNode(node_); }

std::string XmlNode::localName() const { return text(node_->name); }

std::string XmlNode::prefix() const {
  // The type test comes first because other node kinds do not carry a meaningful namespace here.
  if ((isElement() || isAttribute()) && node_->ns != nullptr) return text(node_->ns->prefix);
  return {};
}

std::string XmlNode::qualifiedName() const {
  const auto written = prefix();
  // With prefix "i" and local name "type" this gives "i:type"; without a prefix there is no colon.
  return written.empty() ? localName() : written + ":" + localName();
}

std::optional<std::string> XmlNode::namespaceUri() const {
  if (!(isElement() || isAttribute()) || node_->ns == nullptr) return std::nullopt;
  return text(node_->ns->href);
}

std::optional<std::string> XmlNode::attribute(std::string_view qualifiedName) const {
  if (!isElement()) return std::nullopt;
  for (xmlAttr* attribute = node_->properties; attribute != nullptr; attribute = attribute->next) {
    // The cast works because xmlAttr starts with the same fields as xmlNode, up to and including
    // ns. Later fields differ, so content must not be read through such a view; an attribute's
    // value lies in its child text nodes.
    XmlNode node(reinterpret_cast<xmlNode*>(attribute));
    if (node.qualifiedName() == qualifiedName) return node.textContent();
  }
  return std::nullopt;
}

// For an element holding "a", a child element with "b", then "c", this returns "ac", while
// textContent returns "abc".
std::string XmlNode::directText() const {
  if (isTextNode(node_)) return text(node_->content);
  if (isAttribute()) return textContent();
  std::string result;
  for (xmlNode* child = node_->children; child != nullptr; child = child->next) {
    if (isTextNode(child)) result += text(child->content);
  }
  return result;
}

std::string XmlNode::textContent() const {
  if (isTextNode(node_)) return text(node_->content);
  std::string result;
  collectText(node_, result);
  return result;
}

std::vector<XmlNode> XmlNode::childElements() const {
  std::vector<XmlNode> result;
  if (!isElement()) return result;
  for (xmlNode* child = node_->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) result.emplace_back(child);
  }
  return result;
}

std::vector<XmlNode> XmlNode::childElements(std::string_view localName) const {
  std::vector<XmlNode> result;
  // Empty for a node that is not an element, as the overload without a name returns nothing for
  // it.
  for (const auto& child : childElements()) {
    if (child.localName() == localName) result.push_back(child);
  }
  return result;
}

std::optional<XmlNode> XmlNode::parentElement() const {
  if (node_->parent == nullptr || node_->parent->type != XML_ELEMENT_NODE) return std::nullopt;
  return XmlNode(node_->parent);
}

std::string XmlNode::serialize() const {
  std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buffer(xmlBufferCreate(), &xmlBufferFree);
  // A failed allocation or dump gives an empty string, so callers cannot tell the two apart.
  if (!buffer) return {};
  if (xmlNodeDump(buffer.get(), node_->doc, node_, 0, 0) < 0) return {};
  return text(xmlBufferContent(buffer.get()));
}

}  // namespace zv
