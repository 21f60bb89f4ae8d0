/*
 * Produces the canonical text of one element by letting libxml2 walk the whole document while a
 * callback decides which nodes appear. The element overload prepares the selection, and the
 * document overload runs the writer and collects its output. An element outside a document is
 * first copied into a new tree, because the walk starts from a document.
 */
#include "base/xml/XmlCanonicalizer.h"

#include <libxml/c14n.h>
#include <libxml/xmlIO.h>

#include <cstring>
#include <memory>

namespace zv {
namespace {

// Passed to the callback as an untyped pointer. It only borrows the element and the exclusion,
// which is enough because the callback runs before canonicalForm returns.
struct Selection {
  const xmlNode* apex;
  const XmlCanonicalizer::ExcludedElement* excluded;
};

// Compares the local name and namespace URI, not the prefix; an element without a namespace never
// matches. The type test must come first, since the climb in isVisible can reach the document
// node, which has no ns field.
bool isExcluded(const xmlNode* node, const XmlCanonicalizer::ExcludedElement* excluded) {
  return excluded != nullptr && node->type == XML_ELEMENT_NODE && node->ns != nullptr &&
         std::strcmp(reinterpret_cast<const char*>(node->name), excluded->localName.c_str()) == 0 &&
         std::strcmp(reinterpret_cast<const char*>(node->ns->href),
                     excluded->namespaceUri.c_str()) == 0;
}

// Decides node by node whether the canonical form includes it. Namespace nodes arrive as the
// namespace record with the element that carries it as `parent`.
int isVisible(void* data, xmlNode* node, xmlNode* parent) {
  const auto* selection = static_cast<const Selection*>(data);
  const xmlNode* start = node->type == XML_NAMESPACE_DECL ? parent : node;
  // Climbs towards the apex. Text inside an excluded element meets that element first and is left
  // out; a node outside the apex runs past the document and is left out too. Exclusion is tested
  // before the apex, so an apex that matches it renders nothing.
  for (const xmlNode* current = start; current != nullptr; current = current->parent) {
    if (isExcluded(current, selection->excluded)) return 0;
    if (current == selection->apex) return 1;
  }
  return 0;
}

bool standsInItsDocument(const xmlNode* node) {
  while (node->parent != nullptr) node = node->parent;
  return node->type == XML_DOCUMENT_NODE;
}

}  // namespace

std::expected<std::string, XmlError> XmlCanonicalizer::canonicalForm(
    const XmlElement& element, const std::optional<ExcludedElement>& excluded) {
  // The canonical form walks the document; an element taken out of it is rendered as the root
  // of a copy.
  if (!standsInItsDocument(element.handle())) {
    auto tree = XmlTree::create();
    xmlNode* copy = xmlDocCopyNode(element.handle(), tree->handle(), 1);
    if (copy == nullptr) return std::unexpected(XmlError{XmlErrorCode::OutOfMemory, ""});
    xmlDocSetRootElement(tree->handle(), copy);
    // The tree owns the copy from here on. The recursion goes one level deep, because the copy now
    // stands in a document.
    return canonicalForm(*XmlElement::rootOf(tree), excluded);
  }
  Selection selection{element.handle(), excluded ? &*excluded : nullptr};
  return canonicalForm(element.tree()->handle(), &isVisible, &selection);
}

std::expected<std::string, XmlError> XmlCanonicalizer::canonicalForm(
    xmlDoc* document, xmlC14NIsVisibleCallback visible, void* data) {
  std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buffer(xmlBufferCreate(), &xmlBufferFree);
  if (!buffer) return std::unexpected(XmlError{XmlErrorCode::OutOfMemory, ""});
  xmlOutputBuffer* output = xmlOutputBufferCreateBuffer(buffer.get(), nullptr);
  if (output == nullptr) return std::unexpected(XmlError{XmlErrorCode::OutOfMemory, ""});
  // The null prefix list goes with inclusive canonicalization, and the 0 leaves comments out.
  const int written = xmlC14NExecute(document, visible, data, XML_C14N_1_0, nullptr, 0, output);
  // Closing flushes the remaining text into the buffer and frees the writer, so it must come
  // before the buffer is read. It stands first in the condition so that it also runs when writing
  // failed.
  if (xmlOutputBufferClose(output) < 0 || written < 0)
    return std::unexpected(XmlError{XmlErrorCode::CanonicalizationFailed, ""});
  return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                     static_cast<size_t>(xmlBufferLength(buffer.get())));
}

}  // namespace zv
