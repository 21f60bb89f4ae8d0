#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string_view>

#include "base/xml/XmlNode.h"

namespace zv {

// A node that belongs to no tree yet, as the builders of inventory and event XML make them.
// It is freed with everything below it unless it is handed to a parent, which then owns it.
class OwnedXmlNode {
 public:
  static OwnedXmlNode element(std::string_view name);
  // An element whose only child is a CDATA section holding the text; "<" and "&" stay as
  // they are inside it.
  static OwnedXmlNode elementWithCData(std::string_view name, std::string_view text);
  // A text node written as a CDATA section.
  static OwnedXmlNode cdata(std::string_view text);

  XmlNode view() const { return XmlNode(node_.get()); }
  // Makes the node the last child of `parent`; the view stays valid while the parent's
  // document lives.
  XmlNode appendTo(const XmlNode& parent) &&;

 private:
  struct Free {
    void operator()(xmlNode* node) const { xmlFreeNode(node); }
  };
  explicit OwnedXmlNode(xmlNode* node);

  std::unique_ptr<xmlNode, Free> node_;
};

}  // namespace zv
