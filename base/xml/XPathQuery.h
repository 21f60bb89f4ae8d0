#pragma once

#include <libxml/xpath.h>

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/xml/XmlDocument.h"
#include "base/xml/XmlError.h"
#include "base/xml/XmlNode.h"

namespace zv {

// Namespace-aware XPath over one document. Prefixes in expressions resolve only through the
// namespaces registered on the query. One query serves one thread at a time.
class XPathQuery {
 public:
  static std::expected<XPathQuery, XmlError> create(const XmlDocument& document);

  std::expected<void, XmlError> registerNamespace(std::string_view prefix, std::string_view uri);
  // Registers every prefix that the root element declares, so that expressions can use the
  // document's own prefixes whatever namespace they name.
  std::expected<void, XmlError> registerRootNamespaces();

  // The nodes the expression selects, in document order, evaluated from `context` or else from
  // the document. An expression whose value is not a node set selects nothing.
  std::expected<std::vector<XmlNode>, XmlError> nodes(
      std::string_view expression, std::optional<XmlNode> context = std::nullopt) const;

 private:
  struct Free {
    void operator()(xmlXPathContext* context) const { xmlXPathFreeContext(context); }
  };
  XPathQuery(const XmlDocument& document, xmlXPathContext* context)
      : document_(&document), context_(context) {}

  const XmlDocument* document_;
  std::unique_ptr<xmlXPathContext, Free> context_;
};

}  // namespace zv
