/*
 * Turns a two-child XML element into a start and an end in seconds. Each child's text goes through
 * convertPTToInterval, which cuts it at the unit letters with split.
 */
#include "enforcement/policy/filters/DayTimeSpan.h"

#include <string>
#include <vector>

#include "base/contracts/xml/XmlChildNodes.h"
#include "enforcement/policy/contracts/ContractValues.h"

namespace qel {
namespace {

// Gives one piece more than there are separators, empty ones included: "30M" cut at 'M' is "30"
// and "", and a text without the separator comes back whole.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  for (auto at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace

double DayTimeSpan::convertPTToInterval(std::string_view text) {
  std::string rest(text);
  for (auto at = rest.find("PT"); at != std::string::npos; at = rest.find("PT")) rest.erase(at, 2);
  double seconds = 0;
  const std::pair<char, double> units[] = {{'H', 3600}, {'M', 60}, {'S', 1}};
  // The order H, M, S matters, as each hit drops the text before it. "PT1H15M20S" gives 3600,
  // leaves "15M20S", adds 900, leaves "20S", adds 20: 4520. A unit that is missing or occurs twice
  // is skipped and the rest is kept.
  for (const auto& [unit, factor] : units) {
    const auto pieces = split(rest, unit);
    if (pieces.size() != 2) continue;
    seconds += static_cast<double>(lenientInteger(pieces[0])) * factor;
    rest = pieces[1];
  }
  return seconds;
}

std::optional<DayTimeSpan> DayTimeSpan::fromXmlNode(const zv::XmlNode& node) {
  const auto parts = zv::childNodes(node);
  if (parts.size() != 2) return std::nullopt;
  // A child without text counts as 0, which is midnight.
  return DayTimeSpan{convertPTToInterval(zv::nodeText(parts[0]).value_or("")),
                     convertPTToInterval(zv::nodeText(parts[1]).value_or(""))};
}

}  // namespace qel
