#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/xml/XmlNode.h"

namespace zv {

// Every child node of an element (elements, text, CDATA, comments...), in document order.
// Client item lists count text children as entries, so element children alone are not enough.
std::vector<XmlNode> childNodes(const XmlNode& node);

// The value a node stands for: all text below an element, the text of a text, CDATA or
// attribute node; none for comments, processing instructions and other markup.
std::optional<std::string> nodeText(const XmlNode& node);

// A short name of the node's kind for log lines: "element", "text", "cdata", "comment",
// "processing instruction", "entity reference" or "other".
std::string nodeKindName(const XmlNode& node);

}  // namespace zv
