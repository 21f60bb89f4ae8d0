/*
 * Cuts, searches and joins short texts, and shortens UTF-8 to a UTF-16 length. The two substring
 * functions search either exactly or through findIgnoringCase and return nothing when a marker is
 * missing. prefixWithUtf16Length walks its text with utf8SequenceLength, which gives at least 1
 * even for invalid bytes, so the walk always moves on.
 */
#include "base/config/util/StringHelpers.h"

#include <cctype>

namespace zv {
namespace {
bool isUntouchablePathText(std::string_view text) {
  return text.empty() || text.front() == '(' || text == "%";
}
bool endsWithSeparator(std::string_view text) {
  return !text.empty() && (text.back() == '/' || text.back() == '\\');
}
}  // namespace

std::string deletingSuffix(std::string_view text, std::string_view suffix) {
  if (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return std::string(text);
}

std::string withFinalPathSeparator(std::string_view text) {
  if (isUntouchablePathText(text) || endsWithSeparator(text)) return std::string(text);
  return std::string(text) + "/";
}

std::string withoutFinalPathSeparator(std::string_view text) {
  if (isUntouchablePathText(text) || !endsWithSeparator(text)) return std::string(text);
  // Takes off a single separator, so "a//" becomes "a/".
  return std::string(text.substr(0, text.size() - 1));
}

// An empty needle is found at `from` itself, provided that is not past the end of the haystack.
size_t findIgnoringCase(std::string_view haystack, std::string_view needle, size_t from) {
  if (needle.size() > haystack.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= haystack.size(); ++i) {
    size_t j = 0;
    // std::tolower is defined only for unsigned char values and EOF, so a byte above 0x7F must not
    // reach it as a negative char.
    while (j < needle.size() && std::tolower(static_cast<unsigned char>(haystack[i + j])) ==
                                    std::tolower(static_cast<unsigned char>(needle[j])))
      ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

std::optional<std::string> substringFollowing(std::string_view text, std::string_view marker,
                                              bool caseInsensitive) {
  const size_t at = caseInsensitive ? findIgnoringCase(text, marker) : text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(at + marker.size()));
}

std::optional<std::string> substringBetween(std::string_view text, std::string_view start,
                                            std::string_view end, bool caseInsensitive) {
  const size_t at = caseInsensitive ? findIgnoringCase(text, start) : text.find(start);
  if (at == std::string_view::npos) return std::nullopt;
  // The search for the end starts behind the whole start marker, so both markers may be the same
  // text: with a quote for each, 'k' gives k.
  const size_t from = at + start.size();
  const size_t to = caseInsensitive ? findIgnoringCase(text, end, from) : text.find(end, from);
  if (to == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(from, to - from));
}

PropertiesDescription& PropertiesDescription::add(std::string_view label,
                                                  std::optional<std::string> value) {
  // Only an absent value is left out; an empty one still gets its line, with nothing after "label:
  // ".
  if (!value) return *this;
  if (!text_.empty()) text_ += "\n";
  text_.append(label).append(": ").append(*value);
  return *this;
}

namespace {

// The byte length of the valid UTF-8 sequence at the start of the text, or 1 for a byte that
// starts none.
size_t utf8SequenceLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  // Continuation bytes (80 to BF), C0, C1 and everything from F5 up can start no valid sequence;
  // they keep length 1, just as ASCII does.
  size_t length = 1;
  if (lead >= 0xF0 && lead <= 0xF4)
    length = 4;
  else if (lead >= 0xE0)
    length = lead <= 0xEF ? 3 : 1;
  else if (lead >= 0xC2)
    length = 2;
  // A sequence cut short by the end of the text counts as invalid, which also keeps the reads of
  // text[i] below in bounds.
  if (length == 1 || text.size() < length) return 1;
  for (size_t i = 1; i < length; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
  const auto second = static_cast<unsigned char>(text[1]);
  // Overlong forms, surrogates and values beyond U+10FFFF.
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
    return 1;
  return length;
}

}  // namespace

std::string_view prefixWithUtf16Length(std::string_view text, size_t units) {
  size_t bytes = 0;
  size_t used = 0;
  while (bytes < text.size()) {
    const size_t length = utf8SequenceLength(text.substr(bytes));
    // Four-byte sequences encode the characters above U+FFFF, which take a surrogate pair in
    // UTF-16.
    const size_t needed = length == 4 ? 2 : 1;
    // Stops at the first character that does not fit, even if a later one would. For "a", U+1F600,
    // "b" and 2 units, "a" uses 1 and the next would make 3, so only "a" is returned, as a view
    // into the caller's text.
    if (used + needed > units) break;
    used += needed;
    bytes += length;
  }
  return text.substr(0, bytes);
}

}  // namespace zv
