/*
 * Renders a signature reference as XML, digests the nodes it covers and works out its place in the
 * digesting order. xmlElement creates a fresh element and leaves the content to writeInto, which
 * SignedInfo also calls on elements it has appended itself. The child elements follow the order
 * the XML Signature schema demands: transforms, digest method, digest value.
 */
#include "base/server/signing/Reference.h"

#include "base/config/util/Base64.h"
#include "base/server/signing/XmlSignatureAlgorithmProvider.h"
#include "base/xml/XmlCanonicalizer.h"

namespace zv {
namespace {

void setOptionalAttribute(XmlElement& element, std::string_view name,
                          const std::optional<std::string>& value) {
  if (value && !value->empty()) element.setAttribute(name, *value);
}

int levelAt(size_t index, const std::vector<ReferencePtr>& references, size_t depth) {
  const auto& uri = references[index]->uri;
  if (!uri || uri->empty() || uri->front() != '#') return 0;
  const std::string target = uri->substr(1);
  // The depth limit ends loops: with two references that point at each other, the calls reach
  // depth 2, get 0 there and give the starting one level 2.
  if (target == "xpointer(/)" || depth >= references.size()) return 0;
  // A target that matches no id gives level 0, and the first match decides when ids repeat.
  for (size_t other = 0; other < references.size(); ++other)
    if (references[other]->id == target) return levelAt(other, references, depth + 1) + 1;
  return 0;
}

}  // namespace

XmlElement Reference::xmlElement() const {
  auto element = XmlElement::create("Reference");
  writeInto(element);
  return element;
}

void Reference::writeInto(XmlElement element) const {
  setOptionalAttribute(element, "Id", id);
  // An empty URI is written: it names the whole document.
  if (uri) element.setAttribute("URI", *uri);
  setOptionalAttribute(element, "Type", type);
  if (!transformChain.empty()) {
    auto transforms = element.appendElement("Transforms");
    for (const auto& transform : transformChain)
      transform->writeInto(transforms.appendElement("Transform"));
  }
  element.appendElement("DigestMethod").setAttribute("Algorithm", digestMethod.name());
  // Nothing here computes the digest, so it has to be stored before the element is written.
  element.appendElement("DigestValue").setText(base64Encode(digestValue));
}

std::expected<std::vector<std::uint8_t>, XmlSignatureFailure> Reference::calculateHashValue(
    const std::vector<XmlElement>& referenceNodes) const {
  const auto algorithm = XmlSignatureAlgorithmProvider::makeAlgorithm(digestMethod);
  std::string input;
  for (const auto& node : referenceNodes) {
    auto canonical = XmlCanonicalizer::canonicalForm(node);
    if (!canonical) return std::unexpected(canonical.error());
    // The forms are joined without a separator, so the order of the nodes affects the digest.
    input += *canonical;
  }
  return algorithm->digest(input);
}

int referenceLevel(size_t index, const std::vector<ReferencePtr>& references) {
  return levelAt(index, references, 0);
}

}  // namespace zv
