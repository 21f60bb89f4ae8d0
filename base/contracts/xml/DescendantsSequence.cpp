/*
 * Walks an element's subtree in document order through the libxml2 links, without recursion or a
 * list of nodes. The iterator asks following for the next node and yields whether to stop there.
 */
#include "base/contracts/xml/DescendantsSequence.h"

namespace zv {

// The iterator keeps the address of its sequence, so the sequence must outlive it.
DescendantsSequence::Iterator::Iterator(const DescendantsSequence* sequence, xmlNode* current)
    : sequence_(sequence), current_(current) {
  skipToMatch();
}

void DescendantsSequence::Iterator::skipToMatch() {
  while (current_ != nullptr && !sequence_->yields(current_)) {
    current_ = sequence_->following(current_);
  }
}

DescendantsSequence::Iterator& DescendantsSequence::Iterator::operator++() {
  current_ = sequence_->following(current_);
  skipToMatch();
  return *this;
}

DescendantsSequence::Iterator DescendantsSequence::Iterator::operator++(int) {
  Iterator before = *this;
  ++*this;
  return before;
}

DescendantsSequence::Iterator DescendantsSequence::begin() const {
  if (!element_.isElement()) return end();
  return Iterator(this, element_.handle()->children);
}

// The next node in document order that is still inside the element's subtree.
xmlNode* DescendantsSequence::following(xmlNode* node) const {
  // Children come first, even below an element whose name doesn't match.
  if (node->type == XML_ELEMENT_NODE && node->children != nullptr) return node->children;
  // In r holding a(b) and c, the step after b climbs to a and returns c; after c it meets r and
  // ends.
  for (xmlNode* at = node; at != nullptr && at != element_.handle(); at = at->parent) {
    if (at->next != nullptr) return at->next;
    if (at->parent == element_.handle()) return nullptr;
  }
  return nullptr;
}

bool DescendantsSequence::yields(xmlNode* node) const {
  if (node->type != XML_ELEMENT_NODE) return false;
  return !name_ || XmlNode(node).qualifiedName() == *name_;
}

DescendantsSequence descendants(const XmlNode& element, std::optional<std::string> name) {
  return DescendantsSequence(element, std::move(name));
}

}  // namespace zv
