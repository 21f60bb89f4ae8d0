#include "base/contracts/xml/CanonicalXml.h"

#include <libxml/c14n.h>
#include <libxml/xmlIO.h>

#include <memory>
#include <new>

namespace zv {

namespace {

struct CloseBuffer {
  void operator()(xmlOutputBuffer* buffer) const { xmlOutputBufferClose(buffer); }
};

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

std::expected<std::string, XmlError> canonicalize(xmlDoc* document,
                                                  xmlC14NIsVisibleCallback visible, void* apex) {
  std::unique_ptr<xmlOutputBuffer, CloseBuffer> buffer(xmlAllocOutputBuffer(nullptr));
  if (!buffer) throw std::bad_alloc();
  if (xmlC14NExecute(document, visible, apex, XML_C14N_1_0, nullptr, 0, buffer.get()) < 0) {
    return std::unexpected(XmlError{XmlErrorCode::ParseFailed, "canonicalization failed"});
  }
  xmlOutputBufferFlush(buffer.get());
  return std::string(reinterpret_cast<const char*>(xmlOutputBufferGetContent(buffer.get())),
                     xmlOutputBufferGetSize(buffer.get()));
}

}  // namespace

std::expected<std::string, XmlError> canonicalXmlData(const XmlDocument& document) {
  return canonicalize(document.handle(), nullptr, nullptr);
}

std::expected<std::string, XmlError> canonicalXmlData(const XmlNode& node) {
  return canonicalize(node.handle()->doc, &isInSubtree, node.handle());
}

}  // namespace zv
