#pragma once

#include <libxml/tree.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/xml/XmlError.h"
#include "base/xml/XmlNode.h"
#include "base/xml/XmlTree.h"

namespace zv {

// A handle on one element of a document built in memory. Handles are cheap to copy; two
// handles on the same element see the same XML, and each keeps the whole tree alive.
//
// An element's name carries no prefix, and it is in the default namespace in scope where it
// stands, exactly as it would be after its text is parsed again. Text and attribute values are
// taken literally (no entity is resolved) and made carriable by XML first (XmlText.h).
class XmlElement {
 public:
  // A new element that stands in no other element: the root of a document of its own.
  static XmlElement create(std::string_view name);
  // The root element of a tree, when it has one.
  static std::optional<XmlElement> rootOf(const std::shared_ptr<XmlTree>& tree);

  const std::shared_ptr<XmlTree>& tree() const { return tree_; }
  XmlNode node() const { return XmlNode(node_); }
  xmlNode* handle() const { return node_; }
  std::string name() const { return node().localName(); }
  bool isInSameTree(const XmlElement& other) const { return tree_ == other.tree_; }

  std::vector<XmlElement> childElements() const;
  std::optional<XmlElement> firstChildElement(std::string_view name) const;
  // The first child element of any name, and the element after this one among its parent's
  // children; nothing when there is none.
  std::optional<XmlElement> firstChildElement() const;
  std::optional<XmlElement> nextSiblingElement() const;
  std::optional<XmlElement> parentElement() const;
  // All child nodes, whatever their kind (elements, text, comments).
  size_t childNodeCount() const;

  // A new element appended as the last child.
  XmlElement appendElement(std::string_view name);
  // A deep copy of `source` (from any tree) appended as the last child.
  XmlElement appendCopy(const XmlElement& source);
  // Takes the element out of its parent; the handle stays usable. Nothing happens when it has
  // no parent.
  void detach();

  // An empty prefix declares the default namespace, which this element then belongs to. An
  // empty URI with an empty prefix writes the empty default declaration (xmlns="").
  [[nodiscard]] bool declareNamespace(std::string_view prefix, std::string_view uri);
  // Every namespace declaration in scope with a prefix, nearest first, one per prefix.
  std::vector<std::pair<std::string, std::string>> prefixedNamespacesInScope() const;

  std::optional<std::string> attribute(std::string_view name) const;
  // Replaces the value when the element has the attribute already.
  void setAttribute(std::string_view name, std::string_view value);
  // The text children joined.
  std::string text() const;
  // Replaces every child with one text node (none for empty text).
  void setText(std::string_view text);
  void appendText(std::string_view text);
  // Appends one CDATA section holding the text by the same rule as text and attribute values
  // (xmlCarriableText); a "]]>" inside is split across sections when written, so readers get
  // the text back unchanged.
  void appendCData(std::string_view text);

  // The elements an XPath 1.0 expression selects from this element, in document order.
  std::expected<std::vector<XmlElement>, XmlError> select(std::string_view expression) const;

  // The element and its subtree as XML text.
  std::string serialize() const { return node().serialize(); }

  friend bool operator==(const XmlElement& a, const XmlElement& b) { return a.node_ == b.node_; }

 private:
  XmlElement(std::shared_ptr<XmlTree> tree, xmlNode* node) : tree_(std::move(tree)), node_(node) {}
  void adoptDefaultNamespace(xmlNode* element) const;

  std::shared_ptr<XmlTree> tree_;
  xmlNode* node_;
};

}  // namespace zv
