/*
 * Holds XML as text, either checked by parsing or taken from an element in canonical form.
 */
#include "base/server/events/XmlWrapper.h"

#include "base/xml/XmlCanonicalizer.h"
#include "base/xml/XmlDocument.h"

namespace zv {

std::expected<XmlWrapper, XmlError> XmlWrapper::make(std::string xml) {
  // Parsing is only a check; the text is kept exactly as given.
  if (auto parsed = XmlDocument::parse(xml); !parsed) return std::unexpected(parsed.error());
  return XmlWrapper{std::move(xml)};
}

std::expected<void, XmlError> XmlWrapper::update(const XmlElement& element) {
  auto canonical = XmlCanonicalizer::canonicalForm(element);
  if (!canonical) return std::unexpected(canonical.error());
  // Assigned only after success, so a failed update leaves the former text.
  xml = std::move(*canonical);
  return {};
}

}  // namespace zv
