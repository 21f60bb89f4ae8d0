#pragma once

#include <libxml/tree.h>

#include <memory>
#include <vector>

#include "base/xml/XmlDocument.h"

namespace zv {

// A document that is built or changed in memory, shared by every XmlElement made over it so
// that an element handle keeps its whole tree alive. Not safe for concurrent changes: one
// builder at a time, as for the document itself.
class XmlTree {
 public:
  // A tree without any node.
  static std::shared_ptr<XmlTree> create();
  // Takes over a parsed document.
  static std::shared_ptr<XmlTree> adopt(XmlDocument document);

  ~XmlTree();
  XmlTree(const XmlTree&) = delete;
  XmlTree& operator=(const XmlTree&) = delete;

  const XmlDocument& document() const { return document_; }
  xmlDoc* handle() const { return document_.handle(); }

  // Keeps a node that was taken out of the tree until the tree goes: other handles may still
  // point at it, so it cannot be freed when it is detached.
  void keepDetached(xmlNode* node);

 private:
  explicit XmlTree(XmlDocument document) : document_(std::move(document)) {}

  XmlDocument document_;
  std::vector<xmlNode*> detached_;
};

}  // namespace zv
