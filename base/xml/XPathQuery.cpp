/*
 * Evaluates XPath expressions over a document through a libxml2 context and reports failures as
 * XmlError values. A query is created first, then given the prefixes its expressions use, and only
 * then asked for nodes. It keeps a bare pointer to the document, which must therefore stay at the
 * same address and outlive the query. Every evaluation rewrites the context's current node and
 * last error, even though nodes is const.
 */
#include "base/xml/XPathQuery.h"

#include <libxml/xpathInternals.h>

#include <string>

#include "base/xml/XmlChars.h"

namespace zv {

namespace {

// Errors are read from the context afterwards; nothing is printed.
void ignoreError(void*, xmlError*) {}

struct FreeObject {
  void operator()(xmlXPathObject* object) const { xmlXPathFreeObject(object); }
};

}  // namespace

std::expected<XPathQuery, XmlError> XPathQuery::create(const XmlDocument& document) {
  xmlXPathContext* context = xmlXPathNewContext(document.handle());
  if (context == nullptr) return std::unexpected(XmlError{XmlErrorCode::OutOfMemory, ""});
  context->error = &ignoreError;
  return XPathQuery(document, context);
}

std::expected<void, XmlError> XPathQuery::registerNamespace(std::string_view prefix,
                                                            std::string_view uri) {
  // libxml2 expects null-terminated text, which a string_view does not promise, hence the copies.
  const std::string prefixText(prefix);
  const std::string uriText(uri);
  if (prefixText.empty() ||
      xmlXPathRegisterNs(context_.get(), xmlChars(prefixText), xmlChars(uriText)) != 0) {
    return std::unexpected(XmlError{XmlErrorCode::NamespaceRegistrationFailed, prefixText});
  }
  return {};
}

std::expected<void, XmlError> XPathQuery::registerRootNamespaces() {
  const auto root = document_->rootElement();
  if (!root) return std::unexpected(XmlError{XmlErrorCode::MissingRootElement, ""});
  for (xmlNs* ns = root->handle()->nsDef; ns != nullptr; ns = ns->next) {
    // The default namespace has no prefix and cannot be named in XPath 1.0.
    if (ns->prefix == nullptr || ns->href == nullptr) continue;
    auto registered = registerNamespace(reinterpret_cast<const char*>(ns->prefix),
                                        reinterpret_cast<const char*>(ns->href));
    // Stops at the first failure; prefixes registered before it stay registered.
    if (!registered) return registered;
  }
  return {};
}

std::expected<std::vector<XmlNode>, XmlError> XPathQuery::nodes(
    std::string_view expression, std::optional<XmlNode> context) const {
  const std::string text(expression);
  // Set on every call, as the context would otherwise keep the node of the previous evaluation.
  // The cast works because libxml2's document and node structures begin with the same fields.
  context_->node = context ? context->handle() : reinterpret_cast<xmlNode*>(document_->handle());
  // Clears the message of an earlier failure so that it cannot be reported for this expression.
  xmlResetError(&context_->lastError);
  std::unique_ptr<xmlXPathObject, FreeObject> result(
      xmlXPathEvalExpression(xmlChars(text), context_.get()));
  if (!result) {
    const char* message = context_->lastError.message;
    std::string detail = message != nullptr ? message : "";
    while (!detail.empty() && detail.back() == '\n') detail.pop_back();
    return std::unexpected(XmlError{XmlErrorCode::XPathFailed, text + ": " + detail});
  }
  std::vector<XmlNode> found;
  // An expression such as count(//a) yields a number and ends here with an empty list, not an
  // error. An empty node set may also have a null nodesetval.
  if (result->type != XPATH_NODESET || result->nodesetval == nullptr) return found;
  for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
    found.emplace_back(result->nodesetval->nodeTab[i]);
  }
  return found;
}

}  // namespace zv
