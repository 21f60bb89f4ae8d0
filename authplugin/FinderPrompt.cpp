/*
 * Extracts an application name or an item count from the prompt text. `read` decodes the UTF-8
 * into code points, splits them into runs of quotation marks and runs of other text, and picks the
 * target from the quoted runs. `itemCount` works on its own with a regular expression. Neither
 * keeps state between calls.
 */
#include "authplugin/FinderPrompt.h"

#include <fmt/ranges.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <vector>

namespace authplugin {
namespace {

// Straight, curly, angle, corner and full-width marks, so that prompts in different languages
// split alike.
constexpr std::array<char32_t, 30> kQuotationMarks = {
    0x0022, 0x0027, 0x00AB, 0x00BB, 0x2018, 0x2019, 0x201A, 0x201B, 0x201C, 0x201D,
    0x201E, 0x201F, 0x2039, 0x203A, 0x2E42, 0x300C, 0x300D, 0x300E, 0x300F, 0x301D,
    0x301E, 0x301F, 0xFE41, 0xFE42, 0xFE43, 0xFE44, 0xFF02, 0xFF07, 0xFF62, 0xFF63};

bool isQuote(char32_t c) {
  return std::find(kQuotationMarks.begin(), kQuotationMarks.end(), c) != kQuotationMarks.end();
}

// Works in whole code points, so a character outside the basic plane is one element and indexing
// cannot split it. Null characters are dropped.
std::u32string decoded(const std::string& text) {
  auto unicode = icu::UnicodeString::fromUTF8(text);
  std::u32string out;
  for (int32_t i = 0; i < unicode.length(); i = unicode.moveIndex32(i, 1)) {
    const char32_t c = unicode.char32At(i);
    if (c != 0) out.push_back(c);
  }
  return out;
}

std::string encoded(const std::u32string& text) {
  icu::UnicodeString unicode;
  for (char32_t c : text) unicode.append(static_cast<UChar32>(c));
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace

FinderPrompt::Reading FinderPrompt::read(const std::string& prompt, const platform::Logger& log) {
  log.debug("Prompt string = \"{}\"", prompt);
  const auto text = decoded(prompt);
  std::vector<std::u32string> quoted;
  std::u32string opening, closing;
  std::size_t at = 0;
  // Consumes the longest stretch from `at` that is all quotation marks or all other text, and
  // moves `at` past it. The result is empty when the next character is of the other kind or the
  // text has ended.
  const auto run = [&](bool quotes) {
    const auto start = at;
    while (at < text.size() && isQuote(text[at]) == quotes) ++at;
    return text.substr(start, at - start);
  };
  // One round takes the text before a quotation, its opening marks, the inside and the closing
  // marks. For “A” wants to copy “B” the first round stores A and the second B; `opening` and
  // `closing` then hold the marks of the last quotation.
  while (at < text.size()) {
    run(false);
    if (auto marks = run(true); !marks.empty()) opening = marks;
    auto inside = run(false);
    // Text that runs to the end of the prompt has no closing mark and is not counted as quoted.
    if (at < text.size() && !inside.empty()) quoted.push_back(inside);
    if (auto marks = run(true); !marks.empty()) closing = marks;
  }
  std::vector<std::string> strings;
  for (const auto& string : quoted) strings.push_back(encoded(string));
  Reading reading{.quotedStrings = strings.size()};
  if (quoted.empty()) {
    log.notice(
        "No target application could be identified: The \"prompt\" text contains no quoted "
        "strings.");
    return reading;
  }
  if (quoted.size() > 2) {
    log.notice(
        "No target application could be identified: The \"prompt\" text contains multiple "
        "quoted strings: {}",
        fmt::join(strings, ", "));
    return reading;
  }
  auto result = quoted[0];
  if (quoted.size() == 2) {
    log.debug("The \"prompt\" text contains two quoted strings: {}", fmt::join(strings, ", "));
    // A left double quotation mark opens the requester's name first, then the application's.
    if (opening == U"\u201C") {
      log.debug("  Using the second string \"{}\" as the target application.", strings[1]);
      result = quoted[1];
    } else {
      log.debug("  Using the first string \"{}\" as the target application.", strings[0]);
    }
  }
  // French typography puts a blank inside each guillemet, often a no-break space, which u_isblank
  // also accepts. One blank is taken from each end: « Foo » gives "Foo". The size check keeps a
  // single blank from being counted as both ends.
  if (opening == U"\u00AB" && closing == U"\u00BB" && result.size() >= 2 &&
      u_isblank(static_cast<UChar32>(result.front())) &&
      u_isblank(static_cast<UChar32>(result.back()))) {
    log.debug("French quoted string detected: stripping extra spaces from \"{}\"", encoded(result));
    result = result.substr(1, result.size() - 2);
  }
  reading.application = encoded(result);
  return reading;
}

std::optional<long> FinderPrompt::itemCount(const std::string& prompt) {
  UErrorCode status = U_ZERO_ERROR;
  icu::RegexMatcher matcher(icu::UnicodeString("[0-9]+\\sitems"), UREGEX_CASE_INSENSITIVE, status);
  if (U_FAILURE(status)) return std::nullopt;
  // The matcher reads the text in place: it must outlive the match.
  const auto text = icu::UnicodeString::fromUTF8(prompt);
  matcher.reset(text);
  if (!matcher.find()) return std::nullopt;
  std::string match;
  matcher.group(status).toUTF8String(match);
  if (U_FAILURE(status)) return std::nullopt;
  try {
    // stol stops at the blank, so "12 items" gives 12. A number too large for long throws, and the
    // count is then absent.
    return std::stol(match);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace authplugin
