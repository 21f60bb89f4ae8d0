#include "platform/log/LogValue.h"

#include <algorithm>

namespace platform {
namespace {

// U+0080 to U+009F, the C1 controls, in UTF-8: some terminals and viewers act on them.
bool isC1Control(std::string_view text, size_t at) {
  return static_cast<unsigned char>(text[at]) == 0xC2 && at + 1 < text.size() &&
         static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

bool isC0ControlOrDelete(unsigned char c) { return c < 0x20 || c == 0x7F; }

// U+2028 and U+2029, the line and paragraph separators, in UTF-8: viewers that follow Unicode
// start a new line at them.
bool isLineSeparator(std::string_view text, size_t at) {
  return static_cast<unsigned char>(text[at]) == 0xE2 && at + 2 < text.size() &&
         static_cast<unsigned char>(text[at + 1]) == 0x80 &&
         (static_cast<unsigned char>(text[at + 2]) == 0xA8 ||
          static_cast<unsigned char>(text[at + 2]) == 0xA9);
}

}  // namespace

fmt::appender appendEscapedLogValue(fmt::appender out, std::string_view text) {
  size_t clean = 0;  // start of the run not written yet
  for (size_t at = 0; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    const bool c1 = isC1Control(text, at);
    const bool separator = isLineSeparator(text, at);
    if (!c1 && !separator && !isC0ControlOrDelete(c)) continue;
    out = std::copy(text.begin() + clean, text.begin() + at, out);
    if (separator) {
      at += 2;
      out = fmt::format_to(out, "\\u{}",
                           static_cast<unsigned char>(text[at]) == 0xA8 ? "2028" : "2029");
    } else if (c1) {
      out = fmt::format_to(out, "\\u{:04x}", static_cast<unsigned char>(text[++at]));
    } else if (c == '\n') {
      out = fmt::format_to(out, "\\n");
    } else if (c == '\r') {
      out = fmt::format_to(out, "\\r");
    } else if (c == '\t') {
      out = fmt::format_to(out, "\\t");
    } else {
      out = fmt::format_to(out, "\\x{:02x}", c);
    }
    clean = at + 1;
  }
  return std::copy(text.begin() + clean, text.end(), out);
}

}  // namespace platform
