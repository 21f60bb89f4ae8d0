#pragma once

#include <libxml/tree.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/xml/XmlError.h"
#include "base/xml/XmlNode.h"

namespace zv {

// Sole owner of one parsed libxml2 document. Nodes handed out by it are views that stay valid
// while the document lives.
class XmlDocument {
 public:
  // Whitespace-only text between elements: kept (the default, which signature checks need, as
  // the signed bytes include it) or dropped, for readers that treat every text node as a value.
  enum class BlankText { Keep, Drop };

  // Parses text from outside the process: no DTD is loaded, no entity is expanded, nothing is
  // fetched over the network, and a document that is not well formed is an error.
  static std::expected<XmlDocument, XmlError> parse(std::string_view text,
                                                    BlankText blankText = BlankText::Keep);
  // A new document without any node, to be built in memory.
  static XmlDocument create();

  XmlDocument(XmlDocument&&) noexcept = default;
  XmlDocument& operator=(XmlDocument&&) noexcept = default;
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  std::optional<XmlNode> rootElement() const;
  // The whole document as UTF-8 text, with its XML declaration.
  std::string serialize() const;

  // For code of this layer and of the signature layer that calls libxml2 directly.
  xmlDoc* handle() const { return document_.get(); }

 private:
  struct Free {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
  };
  explicit XmlDocument(xmlDoc* document) : document_(document) {}

  std::unique_ptr<xmlDoc, Free> document_;
};

}  // namespace zv
