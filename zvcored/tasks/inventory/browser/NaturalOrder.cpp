/*
 * Compares two texts by consuming both from the front, a whole digit run or one byte at a time,
 * until a difference or an end decides.
 */
#include "zvcored/tasks/inventory/browser/NaturalOrder.h"

namespace zv::tasks {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The run of digits at the front of the text, taken off it, without its leading zeros.
std::string_view takeNumber(std::string_view& text) {
  std::size_t end = 0;
  while (end < text.size() && isDigit(text[end])) ++end;
  std::string_view run = text.substr(0, end);
  text.remove_prefix(end);
  while (run.size() > 1 && run.front() == '0') run.remove_prefix(1);
  return run;
}

}  // namespace

std::strong_ordering naturalCompare(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    if (isDigit(a.front()) && isDigit(b.front())) {
      const auto left = takeNumber(a);
      const auto right = takeNumber(b);
      // Without leading zeros the longer run is the larger number: "10" beats "9" by 2 digits to
      // 1.
      if (const auto order = left.size() <=> right.size(); order != 0) return order;
      if (const auto order = left.compare(right) <=> 0; order != 0) return order;
      continue;
    }
    const auto left = static_cast<unsigned char>(a.front());
    const auto right = static_cast<unsigned char>(b.front());
    if (left != right) return left <=> right;
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  // The text with something left comes later. "01" and "1" are both used up here and compare
  // equal.
  return a.size() <=> b.size();
}

}  // namespace zv::tasks
