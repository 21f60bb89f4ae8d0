#pragma once

#include <unicode/uversion.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace zv {

// A regular expression written by the management server (file specifications, account names),
// compiled and run by ICU, whose syntax is the platform's. Every match runs under a time limit,
// so that a pathological pattern costs one failed match instead of a hung daemon. The compiled
// pattern is immutable and may be used from several threads at once.
class ServerRegex {
 public:
  // In steps of ICU's match engine; each is typically of the order of a millisecond.
  static constexpr std::int32_t kDefaultTimeLimit = 1000;

  struct Options {
    bool caseInsensitive = false;
    std::int32_t timeLimit = kDefaultTimeLimit;
    // "^" and "$" also hold at line breaks, not only at the ends of the text.
    bool multiLine = false;
    // "." also matches a line break.
    bool dotAll = false;
  };

  // Fails with ICU's description of the error and where it is.
  static std::expected<ServerRegex, std::string> compile(std::string_view pattern, Options options);

  // Why a match gave no answer: it ran out of its time limit, or ICU reported another error.
  struct MatchFailure {
    bool timedOut = false;
    std::string description;
  };

  // Whether the expression matches anywhere in the text (no anchoring is added). Fails when the
  // match runs out of time or ICU reports another error. Each thread reuses one matcher per
  // pattern; every match has the whole time limit.
  std::expected<bool, MatchFailure> findsMatch(std::string_view text) const;

  const std::string& pattern() const { return pattern_; }
  bool caseInsensitive() const { return options_.caseInsensitive; }
  const Options& options() const { return options_; }

  // Same pattern matching the same way (the time limit aside).
  friend bool operator==(const ServerRegex& a, const ServerRegex& b) {
    const auto& x = a.options_;
    const auto& y = b.options_;
    return a.pattern_ == b.pattern_ && x.caseInsensitive == y.caseInsensitive &&
           x.multiLine == y.multiLine && x.dotAll == y.dotAll;
  }

 private:
  ServerRegex(std::string pattern, Options options, std::shared_ptr<const icu::RegexPattern> p);

  std::string pattern_;
  Options options_;
  std::shared_ptr<const icu::RegexPattern> compiled_;
};

}  // namespace zv
