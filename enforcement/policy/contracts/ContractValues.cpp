/*
 * Converts item text into values without a failure result: odd input gives a defined number or
 * passes through unchanged.
 */
#include "enforcement/policy/contracts/ContractValues.h"

#include <limits>

namespace qel {

std::int64_t lenientInteger(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' ||
                              text[at] == '\r' || text[at] == '\f' || text[at] == '\v'))
    ++at;
  bool negative = false;
  // Only one sign is taken, so "+-5" stops at the second and gives 0.
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const int digit = text[at] - '0';
    // Accumulated towards the sign, so the most negative value fits as well.
    if (negative) {
      if (value < (kMin + digit) / 10) return kMin;
      value = value * 10 - digit;
    } else {
      // Tested before multiplying, as signed overflow is undefined. At 922337203685477580 a next
      // digit 7 still fits and gives the maximum exactly, while 8 exceeds the limit and returns
      // the maximum at once.
      if (value > (kMax - digit) / 10) return kMax;
      value = value * 10 + digit;
    }
  }
  return value;
}

std::string uppercased(std::string_view text) {
  std::string result(text);
  for (auto& c : result)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return result;
}

}  // namespace qel
