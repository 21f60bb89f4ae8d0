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
  return std::string(text.substr(0, text.size() - 1));
}

size_t findIgnoringCase(std::string_view haystack, std::string_view needle, size_t from) {
  if (needle.size() > haystack.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= haystack.size(); ++i) {
    size_t j = 0;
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
  const size_t from = at + start.size();
  const size_t to = caseInsensitive ? findIgnoringCase(text, end, from) : text.find(end, from);
  if (to == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(from, to - from));
}

PropertiesDescription& PropertiesDescription::add(std::string_view label,
                                                  std::optional<std::string> value) {
  if (!value) return *this;
  if (!text_.empty()) text_ += "\n";
  text_.append(label).append(": ").append(*value);
  return *this;
}

}  // namespace zv
