#include "base/contracts/xml/CanonicalXml.h"

#include "base/xml/XmlCanonicalizer.h"

namespace zv {

namespace {

bool isWithin(const xmlNode* node, const xmlNode* apex) {
  for (; node != nullptr; node = node->parent) {
    if (node == apex) return true;
  }
  return false;
}

// Namespace nodes are handed over with the element that holds them as `parent`; attributes
// carry their element as parent themselves.
int isInSubtree(void* apex, xmlNode* node, xmlNode* parent) {
  const auto* root = static_cast<const xmlNode*>(apex);
  if (node != nullptr && node->type == XML_NAMESPACE_DECL) return isWithin(parent, root);
  return isWithin(node, root);
}

}  // namespace

std::expected<std::string, XmlError> canonicalXmlData(const XmlDocument& document) {
  return XmlCanonicalizer::canonicalForm(document.handle(), nullptr, nullptr);
}

std::expected<std::string, XmlError> canonicalXmlData(const XmlNode& node) {
  return XmlCanonicalizer::canonicalForm(node.handle()->doc, &isInSubtree, node.handle());
}

}  // namespace zv
