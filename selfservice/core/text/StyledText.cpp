#include "selfservice/core/text/StyledText.h"

namespace wrenfield {

StyledText::StyledText(std::string text, ColorRole role) { append(text, role); }

StyledText& StyledText::append(std::string_view text, ColorRole role) {
  if (text.empty()) return *this;
  // Neighbouring runs of one colour merge, so a renderer sees one run per colour change.
  if (!runs_.empty() && runs_.back().role == role)
    runs_.back().text += text;
  else
    runs_.push_back({std::string(text), role});
  return *this;
}

StyledText& StyledText::append(const StyledText& other) {
  for (const auto& run : other.runs_) append(run.text, run.role);
  return *this;
}

std::string StyledText::plainText() const {
  std::string text;
  for (const auto& run : runs_) text += run.text;
  return text;
}

bool StyledText::empty() const { return runs_.empty(); }

}  // namespace wrenfield
