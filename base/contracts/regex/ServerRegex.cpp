#include "base/contracts/regex/ServerRegex.h"

#include <fmt/format.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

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
  const uint32_t flags = options.caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0;
  std::shared_ptr<const icu::RegexPattern> compiled(
      icu::RegexPattern::compile(unicode(pattern), flags, where, status));
  if (U_FAILURE(status) || !compiled) {
    return std::unexpected(fmt::format("{} at offset {}", u_errorName(status), where.offset));
  }
  return ServerRegex(std::string(pattern), options, std::move(compiled));
}

std::expected<bool, std::string> ServerRegex::findsMatch(std::string_view text) const {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input = unicode(text);
  std::unique_ptr<icu::RegexMatcher> matcher(compiled_->matcher(input, status));
  if (U_SUCCESS(status)) matcher->setTimeLimit(options_.timeLimit, status);
  if (U_FAILURE(status)) return std::unexpected(std::string(u_errorName(status)));
  const bool found = matcher->find(status);
  if (status == U_REGEX_TIME_OUT) {
    return std::unexpected(
        fmt::format("the match ran out of its time limit ({} steps)", options_.timeLimit));
  }
  if (U_FAILURE(status)) return std::unexpected(std::string(u_errorName(status)));
  return found;
}

}  // namespace zv
