#include "base/contracts/xml/OwnedXmlNode.h"

#include <climits>
#include <new>
#include <string>

namespace zv {

namespace {

int length(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) throw std::bad_alloc();
  return static_cast<int>(text.size());
}

}  // namespace

OwnedXmlNode::OwnedXmlNode(xmlNode* node) : node_(node) {
  if (node == nullptr) throw std::bad_alloc();
}

OwnedXmlNode OwnedXmlNode::element(std::string_view name) {
  const std::string text(name);
  return OwnedXmlNode(xmlNewNode(nullptr, reinterpret_cast<const xmlChar*>(text.c_str())));
}

OwnedXmlNode OwnedXmlNode::cdata(std::string_view text) {
  return OwnedXmlNode(
      xmlNewCDataBlock(nullptr, reinterpret_cast<const xmlChar*>(text.data()), length(text)));
}

OwnedXmlNode OwnedXmlNode::elementWithCData(std::string_view name, std::string_view text) {
  auto owned = element(name);
  std::move(cdata(text)).appendTo(owned.view());
  return owned;
}

XmlNode OwnedXmlNode::appendTo(const XmlNode& parent) && {
  xmlNode* added = xmlAddChild(parent.handle(), node_.get());
  if (added == nullptr) throw std::bad_alloc();
  // The parent owns the node now, or has merged it into a text node of its own and freed it.
  node_.release();
  return XmlNode(added);
}

}  // namespace zv
