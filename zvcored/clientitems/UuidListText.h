#pragma once

#include <string>
#include <vector>

#include "base/config/util/Uuid.h"

namespace zv {

// A list of ids as the store's log lines show it: the upper-case GUIDs between square
// brackets, separated by a comma and a space.
std::string uuidListText(const std::vector<Uuid>& ids);

}  // namespace zv
