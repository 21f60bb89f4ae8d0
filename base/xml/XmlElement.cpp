/*
 * Builds, edits and queries libxml2 element trees through handles that pair a raw node pointer
 * with shared ownership of its tree. New nodes are made for the tree's document and then linked
 * under the handle's node, after which they are freed along with the tree. Nodes taken out by
 * detach or setText go to the tree's keepDetached list, so older handles to them stay usable. Text
 * and attribute values pass through xmlCarriableText before libxml2 gets them. Namespace lookups
 * climb parent pointers, so an element must be linked in its place before its default namespace is
 * worked out.
 */
#include "base/xml/XmlElement.h"

#include <new>
#include <set>

#include "base/xml/XPathQuery.h"
#include "base/xml/XmlChars.h"
#include "base/xml/XmlText.h"

namespace zv {
namespace {

// Null becomes an empty string, since std::string must not be built from a null pointer.
std::string stringOf(const xmlChar* value) {
  return value != nullptr ? std::string(reinterpret_cast<const char*>(value)) : std::string();
}

// Turns a null result from libxml2 into std::bad_alloc. xmlNewNs also returns null when the node
// already declares the prefix, so callers rule out duplicates before wrapping that call.
template <typename T>
T* checked(T* allocated) {
  if (allocated == nullptr) throw std::bad_alloc();
  return allocated;
}

// The namespace an unprefixed element gets where it stands: the default declaration in scope,
// unless that is the empty one (xmlns=""), which means no namespace.
xmlNs* defaultNamespaceAt(xmlNode* element) {
  for (xmlNode* node = element; node != nullptr && node->type == XML_ELEMENT_NODE;
       node = node->parent) {
    for (xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next) {
      if (ns->prefix != nullptr) continue;
      // The nearest default declaration ends the climb even when it is empty: if a declares urn:d
      // and its child b declares xmlns="", an element inside b gets null, not urn:d.
      return ns->href != nullptr && ns->href[0] != 0 ? ns : nullptr;
    }
  }
  return nullptr;
}

// True for xmlns="" too, which defaultNamespaceAt reports as null. Callers need that difference so
// as not to declare a second default on one element.
bool declaresDefault(const xmlNode* element) {
  for (const xmlNs* ns = element->nsDef; ns != nullptr; ns = ns->next)
    if (ns->prefix == nullptr) return true;
  return false;
}

// Looks at the element's own declarations and not at its ancestors', because detach has to copy
// down whatever is merely inherited.
bool declares(const xmlNode* element, const std::string& prefix) {
  for (const xmlNs* ns = element->nsDef; ns != nullptr; ns = ns->next)
    if (ns->prefix != nullptr && prefix == reinterpret_cast<const char*>(ns->prefix)) return true;
  return false;
}

}  // namespace

XmlElement XmlElement::create(std::string_view name) {
  auto tree = XmlTree::create();
  xmlNode* node =
      checked(xmlNewDocNode(tree->handle(), nullptr, xmlChars(std::string(name)), nullptr));
  xmlDocSetRootElement(tree->handle(), node);
  return XmlElement(std::move(tree), node);
}

std::optional<XmlElement> XmlElement::rootOf(const std::shared_ptr<XmlTree>& tree) {
  xmlNode* root = xmlDocGetRootElement(tree->handle());
  if (root == nullptr) return std::nullopt;
  return XmlElement(tree, root);
}

// The result is a snapshot, so the caller may append to or detach the elements while looping over
// it.
std::vector<XmlElement> XmlElement::childElements() const {
  std::vector<XmlElement> children;
  for (xmlNode* child = node_->children; child != nullptr; child = child->next)
    if (child->type == XML_ELEMENT_NODE) children.push_back(XmlElement(tree_, child));
  return children;
}

std::optional<XmlElement> XmlElement::firstChildElement() const {
  for (xmlNode* child = node_->children; child != nullptr; child = child->next)
    if (child->type == XML_ELEMENT_NODE) return XmlElement(tree_, child);
  return std::nullopt;
}

// Unlinking a node clears its sibling pointers, so a loop that detaches elements must fetch the
// next sibling before calling detach.
std::optional<XmlElement> XmlElement::nextSiblingElement() const {
  for (xmlNode* next = node_->next; next != nullptr; next = next->next)
    if (next->type == XML_ELEMENT_NODE) return XmlElement(tree_, next);
  return std::nullopt;
}

// Compares the local name, which libxml2 stores without the prefix, and ignores the namespace.
std::optional<XmlElement> XmlElement::firstChildElement(std::string_view name) const {
  for (xmlNode* child = node_->children; child != nullptr; child = child->next)
    if (child->type == XML_ELEMENT_NODE && stringOf(child->name) == name)
      return XmlElement(tree_, child);
  return std::nullopt;
}

std::optional<XmlElement> XmlElement::parentElement() const {
  // The root element's parent is the document node, not an element, so the root yields nothing
  // here.
  if (node_->parent == nullptr || node_->parent->type != XML_ELEMENT_NODE) return std::nullopt;
  return XmlElement(tree_, node_->parent);
}

size_t XmlElement::childNodeCount() const {
  size_t count = 0;
  for (xmlNode* child = node_->children; child != nullptr; child = child->next) ++count;
  return count;
}

void XmlElement::adoptDefaultNamespace(xmlNode* element) const {
  // A null namespace is a valid argument and leaves the element in no namespace.
  xmlSetNs(element, defaultNamespaceAt(element));
}

XmlElement XmlElement::appendElement(std::string_view name) {
  xmlNode* child =
      checked(xmlNewDocNode(tree_->handle(), nullptr, xmlChars(std::string(name)), nullptr));
  xmlAddChild(node_, child);
  // Must follow xmlAddChild: the lookup starts at the child and climbs through its parent, which
  // is null until the child is linked.
  adoptDefaultNamespace(child);
  return XmlElement(tree_, child);
}

XmlElement XmlElement::appendCopy(const XmlElement& source) {
  // The copy declares on itself the namespaces its names use from the source's ancestors.
  xmlNode* copy = checked(xmlDocCopyNode(source.node_, tree_->handle(), 1));
  xmlAddChild(node_, copy);
  // A copy in no namespace must not fall into a default namespace of its new place.
  if (copy->ns == nullptr && defaultNamespaceAt(node_) != nullptr && !declaresDefault(copy))
    checked(xmlNewNs(copy, xmlChars(""), nullptr));
  return XmlElement(tree_, copy);
}

void XmlElement::detach() {
  // The root element still has the document as its parent, so it is unlinked like any other. A
  // second detach stops here, which keeps the node from entering the detached list, and being
  // freed, twice.
  if (node_->parent == nullptr) return;
  // The subtree keeps the meaning of its names once its ancestors are gone.
  for (const auto& [prefix, uri] : prefixedNamespacesInScope())
    if (!declares(node_, prefix)) checked(xmlNewNs(node_, xmlChars(uri), xmlChars(prefix)));
  if (const xmlNs* fallback = defaultNamespaceAt(node_);
      fallback != nullptr && !declaresDefault(node_))
    checked(xmlNewNs(node_, fallback->href, nullptr));
  xmlUnlinkNode(node_);
  tree_->keepDetached(node_);
}

bool XmlElement::declareNamespace(std::string_view prefix, std::string_view uri) {
  const std::string prefixText(prefix);
  const std::string uriText(uri);
  // An empty prefix must reach libxml2 as null, its form for the default declaration. The result
  // is null, and this method returns false, when the element already declares that prefix.
  xmlNs* ns = xmlNewNs(node_, xmlChars(uriText), prefix.empty() ? nullptr : xmlChars(prefixText));
  if (ns == nullptr) return false;
  // Moves this element alone. Declare the default before appending children, because each child
  // takes its namespace at the moment it is appended.
  if (prefix.empty()) adoptDefaultNamespace(node_);
  return true;
}

std::vector<std::pair<std::string, std::string>> XmlElement::prefixedNamespacesInScope() const {
  std::vector<std::pair<std::string, std::string>> found;
  std::set<std::string> seen;
  for (xmlNode* node = node_; node != nullptr && node->type == XML_ELEMENT_NODE;
       node = node->parent) {
    for (xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next) {
      // The climb goes from the element outwards, so the first declaration of a prefix wins: with
      // p bound to urn:1 on the root and urn:2 on this element, only urn:2 is listed.
      if (ns->prefix == nullptr || !seen.insert(stringOf(ns->prefix)).second) continue;
      found.emplace_back(stringOf(ns->prefix), stringOf(ns->href));
    }
  }
  return found;
}

std::optional<std::string> XmlElement::attribute(std::string_view name) const {
  return node().attribute(name);
}

void XmlElement::setAttribute(std::string_view name, std::string_view value) {
  const std::string nameText(name);
  const std::string valueText = xmlCarriableText(value);
  checked(xmlSetProp(node_, xmlChars(nameText), xmlChars(valueText)));
}

std::string XmlElement::text() const { return node().directText(); }

void XmlElement::setText(std::string_view value) {
  // The old children are kept, not freed: other handles may still point at them.
  while (node_->children != nullptr) {
    xmlNode* child = node_->children;
    xmlUnlinkNode(child);
    tree_->keepDetached(child);
  }
  appendText(value);
}

void XmlElement::appendText(std::string_view value) {
  // Without this return, setText with an empty value would leave an empty text node behind.
  if (value.empty()) return;
  const std::string carriable = xmlCarriableText(value);
  xmlNode* textNode = checked(
      xmlNewDocTextLen(tree_->handle(), xmlChars(carriable), static_cast<int>(carriable.size())));
  // When the last child is already text, xmlAddChild merges the new content into it and frees
  // textNode, so the pointer must not be used after this call. On failure the node is still ours
  // to free.
  if (xmlAddChild(node_, textNode) == nullptr) xmlFreeNode(textNode);
}

void XmlElement::appendCData(std::string_view value) {
  // An empty value is not skipped as in appendText: it still adds a section.
  const std::string carriable = xmlCarriableText(value);
  xmlNode* section = checked(
      xmlNewCDataBlock(tree_->handle(), xmlChars(carriable), static_cast<int>(carriable.size())));
  if (xmlAddChild(node_, section) == nullptr) xmlFreeNode(section);
}

std::expected<std::vector<XmlElement>, XmlError> XmlElement::select(
    std::string_view expression) const {
  // No prefix is registered on the query, so a step such as p:b is an error, and an unprefixed
  // name matches only elements in no namespace, as XPath 1.0 defines it.
  auto query = XPathQuery::create(tree_->document());
  if (!query) return std::unexpected(query.error());
  auto nodes = query->nodes(expression, node());
  if (!nodes) return std::unexpected(nodes.error());
  std::vector<XmlElement> elements;
  for (const auto& found : *nodes)
    if (found.isElement()) elements.push_back(XmlElement(tree_, found.handle()));
  return elements;
}

}  // namespace zv
