#pragma once

#include <string>
#include <string_view>

namespace wrenfield {

// A text from outside (a client item's name) made fit for one line of output: bytes that are
// not UTF-8 and control characters (line breaks and tabs included) each become U+FFFD, so a
// name can neither break the line it sits in nor hide what follows it.
std::string singleLine(std::string_view text);

}  // namespace wrenfield
