#pragma once

#include <expected>
#include <string>

#include "base/xml/XmlDocument.h"
#include "base/xml/XmlError.h"
#include "base/xml/XmlNode.h"

namespace zv {

// Canonical XML 1.0 (W3C, 15 March 2001), the form without comments, as UTF-8 text.
std::expected<std::string, XmlError> canonicalXmlData(const XmlDocument& document);
// The canonical form of one node's subtree. As the recommendation has it for a document
// subset, the apex carries the namespaces in scope from its ancestors, so the text depends on
// where the node sits.
std::expected<std::string, XmlError> canonicalXmlData(const XmlNode& node);

}  // namespace zv
