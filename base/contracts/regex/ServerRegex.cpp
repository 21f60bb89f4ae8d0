#include "base/contracts/regex/ServerRegex.h"

#include <fmt/format.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <unordered_map>

namespace zv {

namespace {

icu::UnicodeString unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace

ServerRegex::ServerRegex(std::string pattern, Options options,
                         std::shared_ptr<const icu::RegexPattern> compiled)
    : pattern_(std::move(pattern)), options_(options), compiled_(std::move(compiled)) {}

std::expected<ServerRegex, std::string> ServerRegex::compile(std::string_view pattern,
                                                             Options options) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  uint32_t flags = 0;
  if (options.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
  if (options.multiLine) flags |= UREGEX_MULTILINE;
  if (options.dotAll) flags |= UREGEX_DOTALL;
  std::shared_ptr<const icu::RegexPattern> compiled(
      icu::RegexPattern::compile(unicode(pattern), flags, where, status));
  if (U_FAILURE(status) || !compiled) {
    return std::unexpected(fmt::format("{} at offset {}", u_errorName(status), where.offset));
  }
  return ServerRegex(std::string(pattern), options, std::move(compiled));
}

namespace {

// This thread's matchers, one per compiled pattern: building a matcher costs more than most
// matches, and evaluations ask the same patterns over and over. Each keeps its pattern alive,
// so a pattern's address cannot be taken by another while its matcher is remembered.
struct ThreadMatcher {
  std::shared_ptr<const icu::RegexPattern> pattern;
  std::unique_ptr<icu::RegexMatcher> matcher;
};
constexpr std::size_t kMaxThreadMatchers = 1024;
thread_local std::unordered_map<const icu::RegexPattern*, ThreadMatcher> threadMatchers;

}  // namespace

std::expected<bool, ServerRegex::MatchFailure> ServerRegex::findsMatch(
    std::string_view text) const {
  UErrorCode status = U_ZERO_ERROR;
  auto found = threadMatchers.find(compiled_.get());
  if (found == threadMatchers.end()) {
    std::unique_ptr<icu::RegexMatcher> matcher(compiled_->matcher(status));
    if (U_SUCCESS(status)) matcher->setTimeLimit(options_.timeLimit, status);
    if (U_FAILURE(status)) return std::unexpected(MatchFailure{false, u_errorName(status)});
    if (threadMatchers.size() >= kMaxThreadMatchers) threadMatchers.clear();
    found =
        threadMatchers.emplace(compiled_.get(), ThreadMatcher{compiled_, std::move(matcher)}).first;
  }
  auto& matcher = *found->second.matcher;
  // The matcher reads the input in place: it is let go before the input is.
  static const icu::UnicodeString none;
  const icu::UnicodeString input = unicode(text);
  matcher.reset(input);
  const bool matched = matcher.find(status);
  matcher.reset(none);
  if (status == U_REGEX_TIME_OUT) {
    return std::unexpected(MatchFailure{
        true, fmt::format("the match ran out of its time limit ({} steps)", options_.timeLimit)});
  }
  if (U_FAILURE(status)) return std::unexpected(MatchFailure{false, u_errorName(status)});
  return matched;
}

}  // namespace zv
