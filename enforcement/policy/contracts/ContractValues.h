#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel {

// The platform's lenient reading of a decimal integer: leading white space is skipped, then an
// optional sign and the digits up to the first other character; text without leading digits
// gives 0 ("12abc" is 12, "abc" is 0). Values beyond the 64-bit range stop at its ends.
std::int64_t lenientInteger(std::string_view text);

// ASCII letters in upper case, other bytes unchanged: the case folding of SQLite's upper(),
// which client item ids are compared with.
std::string uppercased(std::string_view text);

}  // namespace qel
