#pragma once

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
  // Each pattern is compiled once per process and every match runs under a time limit: a
  // pattern that does not compile, or a match that runs out of time, is a NOMATCH with its
  // error line, never a hung evaluation.
  static bool doesRegexString(std::string_view pattern, std::string_view text);
};

}  // namespace qel
