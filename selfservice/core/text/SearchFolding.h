#pragma once

#include <string>
#include <string_view>

namespace wrenfield {

// The form in which the search field and the texts it searches are compared: ICU's NFKC case
// folding (NFKC_Casefold), so that letter case does not count, composed and decomposed letters
// are one, and every kind of space is a plain space: a typed space finds the narrow no-break
// space that ICU writes before AM/PM. Bytes that are not UTF-8 fold to U+FFFD.
std::string foldedForSearch(std::string_view text);

// Whether `text`, folded, contains `foldedQuery` (already folded). An empty query is contained
// everywhere.
bool containsFolded(std::string_view text, std::string_view foldedQuery);

}  // namespace wrenfield
