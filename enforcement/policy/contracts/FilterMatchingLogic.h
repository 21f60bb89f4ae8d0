#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "enforcement/policy/contracts/ContractTypeDescriptor.h"

namespace qel {

class QELProcInfo;

// How a list of filters combines, and how a filter's regular expressions match.
class FilterMatchingLogic {
 public:
  // Every filter must apply, asked in list order up to the first that does not; an empty list
  // applies.
  static bool doProcessMandatoryFilters(const ContractList& filters, QELProcInfo& procInfo,
                                        bool toParentProcess);
  // True as soon as one filter applies; an empty list gives noFiltersReturn.
  static bool doProcessFilters(const ContractList& filters, QELProcInfo& procInfo,
                               bool toParentProcess, bool noFiltersReturn);
  // Whether the pattern (the server's syntax, case-insensitive) matches anywhere in the text.
  // Each pattern is compiled once per process and every match runs under a time limit, never
  // a hung evaluation: a pattern that does not compile is a NOMATCH with its error line, and a
  // match that runs out of time throws DecisionRefusal, so that the evaluation denies the
  // launch (the text is the launch's, and no answer of a filter may come from a time-out).
  static bool doesRegexString(std::string_view pattern, std::string_view text);
  // The same answer where doesRegexString gives it without a line or a refusal; nothing where
  // it would write one (a pattern that does not compile, a match that fails or runs out of
  // time).
  static std::optional<bool> quietRegexVerdict(std::string_view pattern, std::string_view text);
  // A filter's pattern that the client item leaves out matches nothing, however it compares:
  // the NOMATCH line for the missing input, and false. True when the pattern is there.
  static bool hasRequiredPattern(const std::optional<std::string>& pattern, std::string_view text);
};

}  // namespace qel
