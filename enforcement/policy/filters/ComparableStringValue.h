#pragma once

#include <optional>
#include <string>

#include "enforcement/policy/contracts/ContractXmlReader.h"

namespace qel {

// How an application-bundle filter compares one Info.plist value: CompareBy ("Equals",
// "NotEquals", "Contains", "DoesNotContain", "StartsWith", "EndsWith", "Regex") and the Value,
// neither case-folded. Without CompareBy every value passes.
struct ComparableStringValue {
  std::optional<std::string> CompareBy;
  std::optional<std::string> Value;

  // From the element of two children at the path, by position; an absent element, or one of
  // another shape, gives neither text.
  static ComparableStringValue read(const ContractXmlReader& xml, std::string_view path);

  // Whether the file's value passes; an absent value passes only the negative comparisons.
  bool doMatch(const std::optional<std::string>& propertyValue) const;
  friend bool operator==(const ComparableStringValue&, const ComparableStringValue&) = default;
};

}  // namespace qel
