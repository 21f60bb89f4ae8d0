#pragma once

#include <string>
#include <vector>

namespace zv::fileinventory {

// Sorts the names of one folder's entries the way every directory hash orders them, so that two
// agents hash the same bundle to the same digests: canonically equivalent names compared without
// regard to case first, ties broken by the case-sensitive comparison, and names that are still
// equal (the precomposed and decomposed forms of one text) by their bytes. A name that is not
// UTF-8 is compared with its invalid bytes read as U+FFFD, then by its bytes.
void sortDirectoryEntryNames(std::vector<std::string>& names);

// Whether `a` comes before `b` in that order.
bool directoryEntryPrecedes(const std::string& a, const std::string& b);

}  // namespace zv::fileinventory
