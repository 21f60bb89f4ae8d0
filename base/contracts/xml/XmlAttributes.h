#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/xml/XmlNode.h"

namespace zv {

// Writing attributes of an element; reading is XmlNode::attribute. A name with a prefix
// ("i:type") is bound to that prefix's namespace when the element has it in scope.

// With a text the attribute is set, replacing one of the same name; with none it is removed,
// which changes nothing when there is none.
void setAttribute(const XmlNode& element, std::string_view name,
                  const std::optional<std::string>& value);

// Sets the attribute to the value's text form.
template <typename Value>
void addAttribute(const XmlNode& element, std::string_view name, const Value& value) {
  setAttribute(element, name, fmt::format("{}", value));
}

}  // namespace zv
