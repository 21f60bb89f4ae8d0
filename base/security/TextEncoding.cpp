/*
 * Converts between UTF-8 text and the bytes of a chosen encoding, with ICU deciding what is valid.
 * Both directions pass through UTF-16 units; for UTF-8 that conversion only validates, and the
 * bytes themselves go through unchanged.
 */
#include "base/security/TextEncoding.h"

#include <unicode/ustring.h>

namespace zv {
namespace {

// UTF-16 code units of valid UTF-8 text.
std::optional<std::u16string> unitsOf(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // Without a buffer this call only measures. ICU reports the needed length together with an
  // overflow error, which is therefore expected here and not a failure.
  u_strFromUTF8(nullptr, 0, &length, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::u16string units(static_cast<size_t>(length), u'\0');
  // ICU functions do nothing when the status already holds an error, so the overflow has to be
  // cleared before the real conversion.
  status = U_ZERO_ERROR;
  u_strFromUTF8(units.data(), length, nullptr, utf8.data(), static_cast<int32_t>(utf8.size()),
                &status);
  if (U_FAILURE(status)) return std::nullopt;
  return units;
}

// UTF-8 text of well-formed UTF-16 (no unpaired surrogate).
std::optional<std::string> utf8Of(const std::u16string& units) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8(nullptr, 0, &length, units.data(), static_cast<int32_t>(units.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::string text(static_cast<size_t>(length), '\0');
  status = U_ZERO_ERROR;
  // The buffer has exactly the measured length and no room for ICU's terminator. That yields a
  // warning, which U_FAILURE does not count.
  u_strToUTF8(text.data(), length, nullptr, units.data(), static_cast<int32_t>(units.size()),
              &status);
  if (U_FAILURE(status)) return std::nullopt;
  return text;
}

}  // namespace

std::string_view textEncodingName(TextEncoding encoding) {
  return encoding == TextEncoding::Utf8 ? "Unicode (UTF-8)" : "Unicode (UTF-16LE)";
}

std::optional<std::vector<std::uint8_t>> encodeText(std::string_view utf8, TextEncoding encoding) {
  const auto units = unitsOf(utf8);
  if (!units) return std::nullopt;
  if (encoding == TextEncoding::Utf8) return std::vector<std::uint8_t>(utf8.begin(), utf8.end());
  std::vector<std::uint8_t> bytes;
  bytes.reserve(units->size() * 2);
  // The low byte goes first whatever the machine's own order: U+20AC becomes AC 20. No byte order
  // mark is added.
  for (char16_t unit : *units) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return bytes;
}

std::optional<std::string> decodeText(std::span<const std::uint8_t> bytes, TextEncoding encoding) {
  if (encoding == TextEncoding::Utf8) {
    std::string text(bytes.begin(), bytes.end());
    if (!unitsOf(text)) return std::nullopt;
    return text;
  }
  // An odd count would leave half a unit, and the loop below reads bytes in pairs.
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (size_t i = 0; i < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
  }
  return utf8Of(units);
}

std::string utf8OrEmpty(std::string bytes) {
  const auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // The check finishes before the bytes are moved, so the view never looks at a moved-from string.
  return decodeText(data, TextEncoding::Utf8) ? std::move(bytes) : std::string();
}

}  // namespace zv
