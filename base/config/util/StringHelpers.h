#pragma once

#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace zv {

// The text without the suffix when it ends with it; otherwise unchanged.
std::string deletingSuffix(std::string_view text, std::string_view suffix);

// Folder texts as file specifications write them: "(" starts a placeholder and "%" alone is a
// variable, so both are left alone; "\" counts as a separator like "/".
std::string withFinalPathSeparator(std::string_view text);
std::string withoutFinalPathSeparator(std::string_view text);

// The part after the first occurrence of `marker`, or nothing.
std::optional<std::string> substringFollowing(std::string_view text, std::string_view marker,
                                              bool caseInsensitive = false);
// The part between the first `start` and the first `end` after it, or nothing.
std::optional<std::string> substringBetween(std::string_view text, std::string_view start,
                                            std::string_view end, bool caseInsensitive = false);

// Position of `needle` in `haystack`, comparing ASCII letters without regard to case.
size_t findIgnoringCase(std::string_view haystack, std::string_view needle, size_t from = 0);

// The longest prefix of UTF-8 text whose UTF-16 form has at most `units` code units, cut only
// between characters: a character outside the basic plane (a surrogate pair) that would cross
// the limit is left out whole. A byte that starts no valid UTF-8 sequence counts as one unit,
// as it reads as U+FFFD.
std::string_view prefixWithUtf16Length(std::string_view text, size_t units);

// The number a decimal text holds: an optional "+" or "-", then one or more digits and nothing
// else (no blanks); nothing for any other text and for a number beyond the type's range.
template <typename Integer>
std::optional<Integer> decimalInteger(std::string_view text) {
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  const auto digits = !plus && text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front())))
    return std::nullopt;
  Integer value{};
  const auto end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || at != end) return std::nullopt;
  return value;
}

// One line "label: value" per present value, joined by "\n"; absent values are left out.
class PropertiesDescription {
 public:
  PropertiesDescription& add(std::string_view label, std::optional<std::string> value);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace zv
