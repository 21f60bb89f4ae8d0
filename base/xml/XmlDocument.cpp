/*
 * Parses, creates and serializes libxml2 documents, each held by an XmlDocument that frees it.
 * Parsing sets up the library, checks the size, reads with a fixed set of options and hands over a
 * document only if it is well formed and has a root. Failures in parse come back as XmlError
 * values, with libxml2's message and line where known.
 */
#include "base/xml/XmlDocument.h"

#include <libxml/parser.h>

#include <climits>
#include <mutex>
#include <new>

namespace zv {

namespace {

void initialiseLibrary() {
  // libxml2 wants its global state set up once before threads parse at the same time.
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

std::string trimmedMessage(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

XmlError parseError(xmlParserCtxt* context) {
  const xmlError* error = xmlCtxtGetLastError(context);
  if (error == nullptr) return {XmlErrorCode::ParseFailed, ""};
  auto detail = trimmedMessage(error->message);
  // A line of 0 means that the position is unknown, so it is left out of the text.
  if (error->line > 0) detail += " at line " + std::to_string(error->line);
  return {XmlErrorCode::ParseFailed, detail};
}

}  // namespace

std::expected<XmlDocument, XmlError> XmlDocument::parse(std::string_view text,
                                                        BlankText blankText) {
  initialiseLibrary();
  // libxml2 takes the length as an int. Without this check a text of 2147483648 bytes would turn
  // into a negative length in the cast below.
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    return std::unexpected(XmlError{XmlErrorCode::ParseFailed, "the text is too large"});
  }
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> context(xmlNewParserCtxt(),
                                                                       &xmlFreeParserCtxt);
  if (!context) return std::unexpected(XmlError{XmlErrorCode::OutOfMemory, ""});

  // Entity substitution (XML_PARSE_NOENT), DTD loading (XML_PARSE_DTDLOAD, XML_PARSE_DTDATTR)
  // and XInclude stay off on purpose; errors are collected from the context, not printed.
  int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  if (blankText == BlankText::Drop) options |= XML_PARSE_NOBLANKS;
  // The two null arguments are the base URL and the encoding; with no encoding given, libxml2
  // detects it from the text itself.
  xmlDoc* document = xmlCtxtReadMemory(context.get(), text.data(), static_cast<int>(text.size()),
                                       nullptr, nullptr, options);
  // The error belongs to the parser context, so its text is copied out before the context is freed
  // on return.
  if (document == nullptr) return std::unexpected(parseError(context.get()));
  // Ownership is taken before the remaining checks, so that their early returns free the document.
  // Freeing the parser context does not do that.
  XmlDocument result(document);
  if (!context->wellFormed) return std::unexpected(parseError(context.get()));
  if (!result.rootElement()) return std::unexpected(XmlError{XmlErrorCode::MissingRootElement, ""});
  return result;
}

XmlDocument XmlDocument::create() {
  initialiseLibrary();
  xmlDoc* document = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
  // Running out of memory throws here, while parse returns it as an error, because create has no
  // error result.
  if (document == nullptr) throw std::bad_alloc();
  return XmlDocument(document);
}

std::optional<XmlNode> XmlDocument::rootElement() const {
  xmlNode* root = xmlDocGetRootElement(document_.get());
  // Empty for a document fresh from create, until a root element is added.
  if (root == nullptr) return std::nullopt;
  return XmlNode(root);
}

std::string XmlDocument::serialize() const {
  xmlChar* buffer = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(document_.get(), &buffer, &size, "UTF-8");
  // A failed dump leaves the buffer null, and the caller gets an empty string.
  if (buffer == nullptr) return {};
  std::string text(reinterpret_cast<const char*>(buffer), static_cast<size_t>(size));
  // libxml2 allocated the buffer, so its own xmlFree must release it, after the text has been
  // copied.
  xmlFree(buffer);
  return text;
}

}  // namespace zv
