#pragma once

#include <string>
#include <string_view>

namespace zv {

// UTF-8 text in upper case by the root locale's full mapping ("ß" becomes "SS"); bytes that are
// not UTF-8 come out as U+FFFD.
std::string uppercased(std::string_view text);

}  // namespace zv
