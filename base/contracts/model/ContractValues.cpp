/*
 * Turns the text of client item values into integers, Booleans and lower-case strings. The
 * functions keep no state and can be called in any order. The two numeric readers share one path,
 * in which the node's text is fetched first and then parsed, and failure comes back as an empty
 * optional. The Boolean reader has no failure result, so text it does not recognise reads as
 * false.
 */
#include "base/contracts/model/ContractValues.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "base/contracts/xml/XmlChildNodes.h"

namespace zv {

std::optional<std::int64_t> parseDecimalInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with the sign so that the most negative value fits.
  std::string signedText = negative ? "-" : "";
  // The "+" is dropped because std::from_chars accepts a minus sign but not a plus.
  signedText += text;
  std::int64_t value = 0;
  const auto [end, error] =
      std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  // Digits alone can still overflow: "9223372036854775808" sets an error here, while
  // "-9223372036854775808" fits.
  if (error != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> nodeIntegerValue(const XmlNode& node) {
  const auto text = nodeText(node);
  if (!text || text->empty()) return std::nullopt;
  return parseDecimalInteger(*text);
}

// Skips the prefix, then judges by one character: "  -007" stops at "7" and is true, "no" stops at
// "n" and is false.
bool platformBooleanValue(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' ||
                              text[at] == '\r' || text[at] == '\f' || text[at] == '\v')) {
    ++at;
  }
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  while (at < text.size() && text[at] == '0') ++at;
  // Empty text, blanks, a lone sign and "000" all end up here.
  if (at == text.size()) return false;
  const char c = text[at];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::string unicodeLowercase(std::string_view text) {
  // Plain ASCII (most paths, names and command lines) lowers byte by byte to the same result,
  // without the two conversions.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string lower(text);
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
  }
  // The root locale keeps the result independent of the machine's language settings; under Turkish
  // rules "I" would lower to a dotless i.
  auto unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string lower;
  unicode.toLower(icu::Locale::getRoot()).toUTF8String(lower);
  return lower;
}

}  // namespace zv
