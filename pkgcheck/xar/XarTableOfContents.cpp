/*
 * Turns the inflated table of contents into the heap range of the checksum and a list of
 * signatures. Parsing needs a <xar> root with a single <toc>, reads the optional checksum range,
 * then walks the children of <toc> and builds one entry for each signature element, its position
 * read by the same strict number parser. The first error ends the parse and no partial result is
 * returned. Ranges are not compared with the heap here, as its size is not known at this point.
 */
#include "pkgcheck/xar/XarTableOfContents.h"

#include <charconv>

#include "base/xml/XmlDocument.h"

namespace dravik::xar {
namespace {

XarError invalid(std::string detail) {
  return XarError(XarError::Code::TableOfContentsInvalid, std::move(detail));
}

// No child and several children both give nothing, so a duplicate is refused instead of the first
// one being picked.
std::optional<zv::XmlNode> onlyChild(const zv::XmlNode& parent, std::string_view name) {
  const auto children = parent.childElements(name);
  if (children.size() != 1) return std::nullopt;
  return children.front();
}

std::expected<std::uint64_t, XarError> number(const zv::XmlNode& parent, std::string_view name,
                                              std::string_view owner) {
  const auto child = onlyChild(parent, name);
  if (!child)
    return std::unexpected(
        invalid(std::string(owner) + " needs one <" + std::string(name) + "> element"));
  // Must stay alive to the end of the function, because `digits` is a view into it.
  std::string text = child->textContent();
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  // Blanks around the number are dropped, so "\n 20 " is read as "20"; text of blanks alone gives
  // an empty view, refused below.
  const std::string_view digits = first == std::string::npos
                                      ? std::string_view()
                                      : std::string_view(text).substr(first, last - first + 1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Parsing stops at the first character that is no digit, so "0x8" yields 0 with `end` at the
  // 'x', and only the end test refuses it. "-1" and 2^64 are reported through `error`.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    return std::unexpected(
        invalid(std::string(owner) + " <" + std::string(name) + "> is not an unsigned number"));
  return value;
}

std::expected<XarHeapRange, XarError> heapRange(const zv::XmlNode& element,
                                                std::string_view owner) {
  auto offset = number(element, "offset", owner);
  if (!offset) return std::unexpected(offset.error());
  auto size = number(element, "size", owner);
  if (!size) return std::unexpected(size.error());
  return XarHeapRange{*offset, *size};
}

std::expected<XarSignature, XarError> signature(const zv::XmlNode& element,
                                                const XarLimits& limits) {
  XarSignature result;
  result.element = element.localName();
  // A missing style is no error; the type is then empty.
  result.type = element.attribute("style").value_or("");
  auto range = heapRange(element, result.element);
  if (!range) return std::unexpected(range.error());
  result.range = *range;
  for (const auto& keyInfo : element.childElements("KeyInfo")) {
    for (const auto& data : keyInfo.childElements("X509Data")) {
      for (const auto& certificate : data.childElements("X509Certificate")) {
        // Counts over all KeyInfo and X509Data elements of this signature together, and before
        // adding: with a limit of 32, the 33rd certificate fails the parse.
        if (result.certificates.size() == limits.maxCertificatesPerSignature)
          return std::unexpected(XarError(XarError::Code::OutOfBounds,
                                          "a signature carries more than " +
                                              std::to_string(limits.maxCertificatesPerSignature) +
                                              " certificates"));
        result.certificates.push_back(certificate.textContent());
      }
    }
  }
  return result;
}

}  // namespace

std::expected<XarTableOfContents, XarError> XarTableOfContents::parse(std::string_view xml,
                                                                      const XarLimits& limits) {
  auto document = zv::XmlDocument::parse(xml);
  if (!document) return std::unexpected(invalid("not XML: " + document.error().detail));
  const auto root = document->rootElement();
  if (!root || root->localName() != "xar") return std::unexpected(invalid("no <xar> element"));
  const auto toc = onlyChild(*root, "toc");
  if (!toc) return std::unexpected(invalid("no single <toc> element"));

  XarTableOfContents result;
  // A missing checksum is accepted here, since the header that says whether one is needed is not
  // passed in.
  const auto checksums = toc->childElements("checksum");
  if (checksums.size() > 1) return std::unexpected(invalid("more than one <checksum> element"));
  if (!checksums.empty()) {
    auto range = heapRange(checksums.front(), "checksum");
    if (!range) return std::unexpected(range.error());
    result.checksum = *range;
  }
  // One walk over all children, not one lookup per name, keeps "signature" and "x-signature"
  // elements in their common document order.
  for (const auto& element : toc->childElements()) {
    const auto name = element.localName();
    if (name != "signature" && name != "x-signature") continue;
    if (result.signatures.size() == limits.maxSignatures)
      return std::unexpected(
          XarError(XarError::Code::OutOfBounds,
                   "more than " + std::to_string(limits.maxSignatures) + " signatures"));
    auto parsed = signature(element, limits);
    if (!parsed) return std::unexpected(parsed.error());
    result.signatures.push_back(std::move(*parsed));
  }
  return result;
}

}  // namespace dravik::xar
