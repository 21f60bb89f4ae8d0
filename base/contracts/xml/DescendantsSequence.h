#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>

#include "base/xml/XmlNode.h"

namespace zv {

// The elements below one element, in document order (each before its children), optionally only
// those whose written name (prefix included) equals a given name. Never leaves the element's
// subtree and never yields the element itself; each iteration walks afresh.
class DescendantsSequence {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = XmlNode;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = XmlNode;

    Iterator() = default;
    XmlNode operator*() const { return XmlNode(current_); }
    Iterator& operator++();
    Iterator operator++(int);
    friend bool operator==(const Iterator& a, const Iterator& b) {
      return a.current_ == b.current_;
    }

   private:
    friend class DescendantsSequence;
    Iterator(const DescendantsSequence* sequence, xmlNode* current);
    void skipToMatch();

    const DescendantsSequence* sequence_ = nullptr;
    xmlNode* current_ = nullptr;
  };

  DescendantsSequence(XmlNode element, std::optional<std::string> name)
      : element_(element), name_(std::move(name)) {}

  const XmlNode& element() const { return element_; }
  const std::optional<std::string>& name() const { return name_; }

  Iterator begin() const;
  Iterator end() const { return Iterator(); }
  bool isEmpty() const { return begin() == end(); }
  bool isNotEmpty() const { return !isEmpty(); }

 private:
  xmlNode* following(xmlNode* node) const;
  bool yields(xmlNode* node) const;

  XmlNode element_;
  std::optional<std::string> name_;
};

DescendantsSequence descendants(const XmlNode& element,
                                std::optional<std::string> name = std::nullopt);

}  // namespace zv
