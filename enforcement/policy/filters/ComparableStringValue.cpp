/*
 * Reads one comparison from the policy XML and applies it to a property value. The two halves meet
 * in CompareBy: read leaves it unset when the element is absent or has another shape, and doMatch
 * takes an unset CompareBy as "no condition" and passes everything.
 */
#include "enforcement/policy/filters/ComparableStringValue.h"

#include "base/contracts/xml/XmlChildNodes.h"
#include "enforcement/policy/contracts/FilterMatchingLogic.h"
#include "enforcement/policy/log/LogMessage.h"

namespace qel {

ComparableStringValue ComparableStringValue::read(const ContractXmlReader& xml,
                                                  std::string_view path) {
  const auto nodes = xml.getNodes(path);
  // Only the first node at the path counts. Its children are taken by position, the comparison
  // first and the text second, whatever their element names are.
  const auto parts =
      nodes && !nodes->empty() ? zv::childNodes(nodes->front()) : std::vector<zv::XmlNode>();
  if (parts.size() != 2) {
    logMessage(kLogTrace, stdout, "Did not find comparablestringvalue for {}", path);
    return {};
  }
  ComparableStringValue value{zv::nodeText(parts[0]), zv::nodeText(parts[1])};
  logMessage(kLogTrace, stdout, "Found comparablestringvalue for {}, with type {} and value {}",
             path, value.CompareBy.value_or(""), value.Value.value_or(""));
  return value;
}

bool ComparableStringValue::doMatch(const std::optional<std::string>& propertyValue) const {
  if (!CompareBy) {
    logMessage(kLogTrace, stdout, "No compare by set, returning match = true.");
    return true;
  }
  const auto& by = *CompareBy;
  // Even the negative comparisons need a Value. The dereference below relies on this call
  // returning false without one.
  if (!FilterMatchingLogic::hasRequiredPattern(Value, propertyValue.value_or("(null)")))
    return false;
  const std::string& wanted = *Value;
  bool matches = false;
  // The negative comparisons come before the test for a present property because they also pass
  // without one: NotEquals "Games" is true for a file that has no such value.
  if (by == "NotEquals") {
    matches = !propertyValue || *propertyValue != wanted;
  } else if (by == "DoesNotContain") {
    matches = !propertyValue || propertyValue->find(wanted) == std::string::npos;
  } else if (propertyValue) {
    // A CompareBy that is none of the known names, including one in different case such as
    // "equals", falls through this chain and leaves matches false.
    const auto& value = *propertyValue;
    if (by == "Equals")
      matches = value == wanted;
    else if (by == "Contains")
      matches = value.find(wanted) != std::string::npos;
    else if (by == "StartsWith")
      matches = value.starts_with(wanted);
    else if (by == "EndsWith")
      matches = value.ends_with(wanted);
    else if (by == "Regex")
      matches = FilterMatchingLogic::doesRegexString(wanted, value);
  }
  logMessage(kLogTrace, stdout, "{}: Property value '{}' with match type '{}' and '{}'",
             matches ? "MATCH" : "NOMATCH", propertyValue.value_or("(null)"), by, wanted);
  return matches;
}

}  // namespace qel
