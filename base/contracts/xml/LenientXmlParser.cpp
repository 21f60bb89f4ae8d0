/*
 * Turns damaged XML text into an ordinary XmlDocument in two passes. The first builds a repaired
 * libxml2 tree, which is dumped as UTF-8 text; the second gives that text to XmlDocument::parse.
 * Between them the tree is checked for nodes and for a root element, and each check that fails
 * returns its own Failure kind with the parser's last error as detail.
 */
#include "base/contracts/xml/LenientXmlParser.h"

#include <libxml/parser.h>

#include <climits>
#include <memory>
#include <string>

namespace zv {

namespace {

struct FreeDocument {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
struct FreeContext {
  void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

XmlError lastError(xmlParserCtxt* context) {
  const xmlError* error = xmlCtxtGetLastError(context);
  std::string detail = error != nullptr && error->message != nullptr ? error->message : "";
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  if (error != nullptr && error->line > 0) detail += " at line " + std::to_string(error->line);
  return {XmlErrorCode::ParseFailed, detail};
}

bool hasElementChild(const xmlDoc* document) {
  for (const xmlNode* node = document->children; node != nullptr; node = node->next) {
    if (node->type == XML_ELEMENT_NODE) return true;
  }
  return false;
}

}  // namespace

std::expected<XmlDocument, LenientXmlParser::Error> LenientXmlParser::parse(std::string_view text) {
  // libxml2 takes the length as an int, so a longer text would be cut or turned negative by the
  // cast below.
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    return std::unexpected(
        Error{Failure::Unparsable, {XmlErrorCode::ParseFailed, "the text is too large"}});
  }
  std::unique_ptr<xmlParserCtxt, FreeContext> context(xmlNewParserCtxt());
  if (!context) return std::unexpected(Error{Failure::Unparsable, {XmlErrorCode::OutOfMemory}});
  // NOERROR and NOWARNING only stop the printing of messages; the context still records the last
  // error, which lastError reads.
  const int options = XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR |
                      XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS;
  std::unique_ptr<xmlDoc, FreeDocument> repaired(xmlCtxtReadMemory(
      context.get(), text.data(), static_cast<int>(text.size()), nullptr, nullptr, options));
  if (!repaired) return std::unexpected(Error{Failure::Unparsable, lastError(context.get())});
  if (repaired->children == nullptr) {
    return std::unexpected(Error{Failure::NoNodes, lastError(context.get())});
  }
  // Recovery can leave a tree of comments or processing instructions alone, which has nodes but no
  // root.
  if (!hasElementChild(repaired.get())) {
    return std::unexpected(Error{Failure::NoRootElement, lastError(context.get())});
  }

  // The repaired tree is written out and read again strictly, so that the document handed on
  // is an ordinary well-formed one owned by the XML layer.
  xmlChar* buffer = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(repaired.get(), &buffer, &size, "UTF-8");
  if (buffer == nullptr) {
    return std::unexpected(Error{Failure::Unparsable, {XmlErrorCode::OutOfMemory}});
  }
  // The buffer belongs to libxml2, so its bytes are copied before xmlFree releases it.
  const std::string written(reinterpret_cast<const char*>(buffer), static_cast<size_t>(size));
  xmlFree(buffer);
  auto document = XmlDocument::parse(written, XmlDocument::BlankText::Drop);
  if (!document) return std::unexpected(Error{Failure::Unparsable, document.error()});
  return std::move(*document);
}

}  // namespace zv
