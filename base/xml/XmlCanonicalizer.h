#pragma once

#include <libxml/c14n.h>

#include <expected>
#include <optional>
#include <string>

#include "base/xml/XmlElement.h"
#include "base/xml/XmlError.h"

namespace zv {

// Canonical XML 1.0 (the 2001-03-15 recommendation) without comments, as UTF-8 text: the form
// in which XML signatures digest and sign documents.
class XmlCanonicalizer {
 public:
  // An element left out of the canonical form with its whole subtree, named by its local name
  // and namespace (an enveloped signature).
  struct ExcludedElement {
    std::string localName;
    std::string namespaceUri;
  };

  // The element with its subtree, as a document subset: namespace declarations and xml:
  // attributes in scope from its ancestors are rendered on it.
  static std::expected<std::string, XmlError> canonicalForm(
      const XmlElement& element, const std::optional<ExcludedElement>& excluded = std::nullopt);

  // The canonical form of the nodes of `document` that `visible` admits (all when it is null):
  // the one place that drives the C14N writer, for every document model of the agent.
  static std::expected<std::string, XmlError> canonicalForm(xmlDoc* document,
                                                            xmlC14NIsVisibleCallback visible,
                                                            void* data);
};

}  // namespace zv
