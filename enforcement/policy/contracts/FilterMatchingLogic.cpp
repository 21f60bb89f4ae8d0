#include "enforcement/policy/contracts/FilterMatchingLogic.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/contracts/regex/ServerRegex.h"
#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/records/DecisionRefusal.h"

namespace qel {
namespace {

bool applies(const ContractPtr& contract, QELProcInfo& procInfo, bool toParentProcess) {
  const auto* filter = contract->asBuiltFilter();
  if (filter == nullptr) filter = dynamic_cast<const IFilterContract*>(contract.get());
  if (filter == nullptr) {
    logMessage(kLogError, stderr, "NOMATCH: Item {} is not a filter", contract->ItemId);
    return false;
  }
  return filter->doesFilterApply(procInfo, toParentProcess);
}

using CompiledRegex = std::expected<zv::ServerRegex, std::string>;

// Patterns come from the policy set, so the cache stays small; it starts over should a
// policy set ever hold more patterns than this.
constexpr std::size_t kMaxCachedPatterns = 4096;

std::shared_ptr<const CompiledRegex> compiledShared(std::string_view pattern) {
  static std::shared_mutex mutex;
  static std::map<std::string, std::shared_ptr<const CompiledRegex>, std::less<>> cache;
  {
    std::shared_lock lock(mutex);
    if (const auto found = cache.find(pattern); found != cache.end()) return found->second;
  }
  auto regex = std::make_shared<const CompiledRegex>(
      zv::ServerRegex::compile(pattern, {.caseInsensitive = true}));
  std::unique_lock lock(mutex);
  if (cache.size() >= kMaxCachedPatterns) cache.clear();
  return cache.try_emplace(std::string(pattern), std::move(regex)).first->second;
}

// Looks up a pattern's text without copying it into a string first.
struct PatternHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// The same, remembered by each thread as well: evaluations on several threads ask for the same
// patterns at every launch, and the shared lock's counter is written by each of them.
std::shared_ptr<const CompiledRegex> compiled(std::string_view pattern) {
  thread_local std::unordered_map<std::string, std::shared_ptr<const CompiledRegex>, PatternHash,
                                  std::equal_to<>>
      seen;
  if (const auto found = seen.find(pattern); found != seen.end()) return found->second;
  auto regex = compiledShared(pattern);
  if (seen.size() >= kMaxCachedPatterns) seen.clear();
  seen.try_emplace(std::string(pattern), regex);
  return regex;
}

}  // namespace

bool FilterMatchingLogic::doProcessMandatoryFilters(const ContractList& filters,
                                                    QELProcInfo& procInfo, bool toParentProcess) {
  for (const auto& filter : filters)
    if (!applies(filter, procInfo, toParentProcess)) return false;
  return true;
}

bool FilterMatchingLogic::doProcessFilters(const ContractList& filters, QELProcInfo& procInfo,
                                           bool toParentProcess, bool noFiltersReturn) {
  if (filters.empty()) return noFiltersReturn;
  for (const auto& filter : filters)
    if (applies(filter, procInfo, toParentProcess)) return true;
  return false;
}

bool FilterMatchingLogic::doesRegexString(std::string_view pattern, std::string_view text) {
  const auto regex = compiled(pattern);
  if (!regex->has_value()) {
    logMessage(kLogError, stderr, "NOMATCH: Regex rule {} failed with error: {}", pattern,
               regex->error());
    return false;
  }
  const auto found = (*regex)->findsMatch(text);
  if (found) return *found;
  // The text is the launch's own (its path, name, command line): had a time-out counted as no
  // match, a deny pattern would fail open for a name made to backtrack.
  if (found.error().timedOut)
    throw DecisionRefusal(fmt::format("the pattern {} ran out of time on '{}'", pattern, text));
  logMessage(kLogError, stderr, "NOMATCH: Regex rule {} failed with error: {}", pattern,
             found.error().description);
  return false;
}

std::optional<bool> FilterMatchingLogic::quietRegexVerdict(std::string_view pattern,
                                                           std::string_view text) {
  const auto regex = compiled(pattern);
  if (!regex->has_value()) return std::nullopt;
  const auto found = (*regex)->findsMatch(text);
  if (!found) return std::nullopt;
  return *found;
}

bool FilterMatchingLogic::hasRequiredPattern(const std::optional<std::string>& pattern,
                                             std::string_view text) {
  if (pattern) return true;
  logMessage(kLogError, stderr, "NOMATCH: Required input strings '{}, {}' are invalid!", "(null)",
             text);
  return false;
}

}  // namespace qel
