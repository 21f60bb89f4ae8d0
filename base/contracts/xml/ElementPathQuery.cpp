/*
 * Selects elements by an absolute path of plain names, such as /a/p:b, without an XPath engine.
 * The constructor gathers the root element's namespace declarations, parseStep uses them to
 * resolve prefixes, and select narrows a set of nodes level by level with matches. The query keeps
 * a pointer to the document, which must outlive it.
 */
#include "base/contracts/xml/ElementPathQuery.h"

namespace zv {

namespace {

std::string text(const xmlChar* value) {
  return value != nullptr ? std::string(reinterpret_cast<const char*>(value)) : std::string();
}

bool isNameStart(unsigned char c) {
  // Bytes from 0x80 up are accepted undecoded, so names with multi-byte UTF-8 characters pass.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
}

bool isNameChar(unsigned char c) {
  return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool isName(std::string_view name) {
  if (name.empty() || !isNameStart(static_cast<unsigned char>(name.front()))) return false;
  for (const char c : name) {
    if (!isNameChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

XmlError pathError(std::string_view path, std::string_view reason) {
  return XmlError{XmlErrorCode::XPathFailed, std::string(path) + ": " + std::string(reason)};
}

}  // namespace

ElementPathQuery::ElementPathQuery(const XmlDocument& document) : document_(&document) {
  const auto root = document.rootElement();
  if (!root) return;
  // Only declarations on the root count; a prefix declared deeper in the document is undefined for
  // a path.
  for (const xmlNs* ns = root->handle()->nsDef; ns != nullptr; ns = ns->next) {
    if (ns->prefix == nullptr) {
      defaultNamespace_ = text(ns->href);
    } else {
      prefixes_[text(ns->prefix)] = text(ns->href);
    }
  }
}

std::expected<ElementPathQuery::Step, XmlError> ElementPathQuery::parseStep(
    std::string_view step, std::string_view path) const {
  const auto colon = step.find(':');
  if (colon == std::string_view::npos) {
    if (!isName(step)) return std::unexpected(pathError(path, "invalid step"));
    return Step{std::nullopt, std::string(step)};
  }
  const auto prefix = step.substr(0, colon);
  const auto local = step.substr(colon + 1);
  // A second colon ends up in the local part, where isName refuses it.
  if (!isName(prefix) || !isName(local)) return std::unexpected(pathError(path, "invalid step"));
  const auto bound = prefixes_.find(prefix);
  if (bound == prefixes_.end()) {
    return std::unexpected(pathError(path, "undefined namespace prefix " + std::string(prefix)));
  }
  return Step{bound->second, std::string(local)};
}

bool ElementPathQuery::matches(const XmlNode& element, const Step& step) const {
  if (element.localName() != step.localName) return false;
  const auto uri = element.namespaceUri();
  if (step.namespaceUri) return uri == step.namespaceUri;
  // A step without a prefix matches elements in no namespace or in the root's default one, whereas
  // XPath 1.0 would match only the former.
  return !uri || uri == defaultNamespace_;
}

std::expected<std::vector<XmlNode>, XmlError> ElementPathQuery::select(
    std::string_view path) const {
  if (path.size() < 2 || path.front() != '/') {
    return std::unexpected(pathError(path, "not an absolute path"));
  }
  std::vector<Step> steps;
  // The bound includes path.size() so that a trailing slash is caught: /a/ gives a, then an empty
  // step at 3, which is invalid.
  for (size_t start = 1; start <= path.size();) {
    const auto end = std::min(path.find('/', start), path.size());
    auto step = parseStep(path.substr(start, end - start), path);
    if (!step) return std::unexpected(step.error());
    steps.push_back(std::move(*step));
    start = end + 1;
  }

  std::vector<XmlNode> current;
  const auto root = document_->rootElement();
  // The first step names the root itself, not a child of it.
  if (root && matches(*root, steps.front())) current.push_back(*root);
  for (size_t i = 1; i < steps.size() && !current.empty(); ++i) {
    std::vector<XmlNode> next;
    for (const auto& node : current) {
      for (const auto& child : node.childElements()) {
        if (matches(child, steps[i])) next.push_back(child);
      }
    }
    current = std::move(next);
  }
  // No match is an empty list, not an error.
  return current;
}

}  // namespace zv
