#pragma once

#include <string_view>
#include <utility>

#include "base/xml/XmlElement.h"

namespace zv {

// A typed view onto one element of an event document. Views are cheap; two views over the
// same element see the same XML.
class XMLElementAttachable {
 public:
  explicit XMLElementAttachable(XmlElement element) : element_(std::move(element)) {}

  // A handle on the same element; changes through it change the document.
  XmlElement element() const { return element_; }

  // The first child element of that name, or a new empty one appended as the last child.
  XmlElement childElement(std::string_view name) const;
  template <typename View>
  View childElement(std::string_view name) const {
    return View(childElement(name));
  }

 protected:
  XmlElement element_;
};

}  // namespace zv
