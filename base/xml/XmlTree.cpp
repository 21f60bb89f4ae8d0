#include "base/xml/XmlTree.h"

namespace zv {

std::shared_ptr<XmlTree> XmlTree::create() { return adopt(XmlDocument::create()); }

std::shared_ptr<XmlTree> XmlTree::adopt(XmlDocument document) {
  return std::shared_ptr<XmlTree>(new XmlTree(std::move(document)));
}

XmlTree::~XmlTree() {
  // Before the document: detached nodes may hold names from its dictionary.
  for (xmlNode* node : detached_) xmlFreeNode(node);
}

void XmlTree::keepDetached(xmlNode* node) { detached_.push_back(node); }

}  // namespace zv
