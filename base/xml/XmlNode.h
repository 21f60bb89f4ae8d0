#pragma once

#include <libxml/tree.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

// A view of one node of an XmlDocument (element, attribute, text...). It does not own the node:
// the document must outlive it. Names are compared case-sensitively.
class XmlNode {
 public:
  explicit XmlNode(xmlNode* node) : node_(node) {}

  bool isElement() const;
  bool isAttribute() const;
  // Text or CDATA.
  bool isText() const;

  // The name without its prefix ("Trigger" for "sdcac:Trigger").
  std::string localName() const;
  // The prefix as written, empty when there is none.
  std::string prefix() const;
  // The name as written, prefix included ("sdcac:Trigger").
  std::string qualifiedName() const;
  std::optional<std::string> namespaceUri() const;

  // The attribute whose written name (prefix included, "i:type") is `qualifiedName`; none when
  // the node is not an element or has no such attribute.
  std::optional<std::string> attribute(std::string_view qualifiedName) const;

  // The text and CDATA children of this node joined, untouched; text inside child elements does
  // not count. For a text or attribute node, its own value. References to entities that the
  // document declares are never expanded and count as no text.
  std::string directText() const;
  // Every text below this node, in document order, entity references again counting as none.
  std::string textContent() const;

  std::vector<XmlNode> childElements() const;
  std::vector<XmlNode> childElements(std::string_view localName) const;
  std::optional<XmlNode> parentElement() const;

  // The node and its subtree as XML text (UTF-8).
  std::string serialize() const;

  xmlNode* handle() const { return node_; }
  friend bool operator==(const XmlNode&, const XmlNode&) = default;

 private:
  xmlNode* node_;
};

}  // namespace zv
