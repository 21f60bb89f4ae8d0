#pragma once

#include <string>
#include <string_view>

namespace zv {

// Text as an XML 1.0 document can carry it. Command lines, paths and user justifications reach
// events from outside; a control character or a broken UTF-8 sequence in them would make the
// document unreadable (and its signature unverifiable), so each byte of an invalid UTF-8
// sequence becomes U+FFFD, and every character that XML 1.0 forbids (C0 controls other than
// tab, line feed and carriage return, U+FFFE, U+FFFF) is written as "\xHH" or "\uHHHH".
std::string xmlCarriableText(std::string_view text);

}  // namespace zv
