/*
 * Reads typed values at local-name paths and reports each failure as an XmlPathValueError that
 * carries the path. A public read first finds its elements through XmlReaderByPath, then takes the
 * text through valueOf, then converts it. The optional readers build on optionalText, which alone
 * decides between an absent value and an error.
 */
#include "base/contracts/xml/XmlPathValueReader.h"

#include "base/contracts/model/ContractValues.h"

namespace zv {

namespace {

// The separator goes before each name except the first, so {"A", "B"} gives "A/B".
std::string joined(const XmlReaderByPath::Path& path) {
  std::string text;
  for (const auto name : path) {
    if (!text.empty()) text += "/";
    text += name;
  }
  return text;
}

XmlPathValueError error(XmlPathValueError::Kind kind, const XmlReaderByPath::Path& path,
                        std::string type = {}, std::string value = {}) {
  return XmlPathValueError{kind, joined(path), std::move(type), std::move(value)};
}

// Empty text becomes a NoValue error here, so the conversions that follow have at least one
// character to work on.
std::expected<std::string, XmlPathValueError> valueOf(const XmlNode& element,
                                                      const XmlReaderByPath::Path& path) {
  auto text = element.directText();
  if (text.empty()) return std::unexpected(error(XmlPathValueError::Kind::NoValue, path));
  return text;
}

// Shared by uuid and uuids, so both report bad text the same way, with the text itself in the
// error.
std::expected<Uuid, XmlPathValueError> uuidOf(const XmlNode& element,
                                              const XmlReaderByPath::Path& path) {
  auto text = valueOf(element, path);
  if (!text) return std::unexpected(text.error());
  const auto uuid = Uuid::parse(*text);
  if (!uuid) {
    return std::unexpected(error(XmlPathValueError::Kind::TypeMismatch, path, "UUID", *text));
  }
  return *uuid;
}

}  // namespace

std::string XmlPathValueError::description() const {
  switch (kind) {
    case Kind::Missing:
      return "No element at path '" + path + "'.";
    case Kind::Repeated:
      return "More than one element at path '" + path + "'.";
    case Kind::NoValue:
      return "The element at path '" + path + "' has no value.";
    case Kind::TypeMismatch:
      return "The value '" + value + "' at path '" + path + "' cannot be converted to " + type +
             ".";
  }
  // The switch has no default, so a compiler can warn when a new Kind lacks a case; this line is
  // reached only by a value outside the enumeration.
  return "Unknown XML path reading error.";
}

// Two matches are refused rather than the first one taken, so a caller never reads an arbitrary
// one of several.
XmlPathValueReader::Result<XmlNode> XmlPathValueReader::element(const Path& path) const {
  const auto found = XmlReaderByPath::elements(from_, path);
  if (found.empty()) return std::unexpected(error(XmlPathValueError::Kind::Missing, path));
  if (found.size() > 1) return std::unexpected(error(XmlPathValueError::Kind::Repeated, path));
  return found.front();
}

XmlPathValueReader::Result<std::string> XmlPathValueReader::text(const Path& path) const {
  auto found = element(path);
  if (!found) return std::unexpected(found.error());
  return valueOf(*found, path);
}

XmlPathValueReader::Result<Uuid> XmlPathValueReader::uuid(const Path& path) const {
  auto found = element(path);
  if (!found) return std::unexpected(found.error());
  return uuidOf(*found, path);
}

// Only a missing element counts as none. An element that is there but empty is a NoValue error, so
// "absent" and "left blank" stay distinct for the callers.
XmlPathValueReader::Result<std::optional<std::string>> XmlPathValueReader::optionalText(
    const Path& path) const {
  const auto found = XmlReaderByPath::elements(from_, path);
  if (found.empty()) return std::optional<std::string>();
  if (found.size() > 1) return std::unexpected(error(XmlPathValueError::Kind::Repeated, path));
  auto value = valueOf(found.front(), path);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>(std::move(*value));
}

// The result has two layers: the outer one holds an error, the inner one is empty when the element
// is absent. Hence the first test below is on `text` and the second on `*text`.
XmlPathValueReader::Result<std::optional<std::int64_t>> XmlPathValueReader::optionalInteger(
    const Path& path) const {
  auto text = optionalText(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<std::int64_t>();
  const auto value = parseDecimalInteger(**text);
  if (!value) {
    return std::unexpected(error(XmlPathValueError::Kind::TypeMismatch, path, "Int", **text));
  }
  return std::optional<std::int64_t>(*value);
}

XmlPathValueReader::Result<std::optional<bool>> XmlPathValueReader::optionalBoolean(
    const Path& path) const {
  auto text = optionalText(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<bool>();
  return std::optional<bool>(platformBooleanValue(**text));
}

// The first element that is empty or does not convert ends the read with its error, so no partial
// list is returned. Equal values are kept as often as they occur.
XmlPathValueReader::Result<std::vector<Uuid>> XmlPathValueReader::uuids(const Path& path) const {
  std::vector<Uuid> values;
  for (const auto& element : XmlReaderByPath::elements(from_, path)) {
    auto uuid = uuidOf(element, path);
    if (!uuid) return std::unexpected(uuid.error());
    values.push_back(*uuid);
  }
  return values;
}

}  // namespace zv
