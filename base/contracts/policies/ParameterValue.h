#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/config/util/Uuid.h"

namespace zv {

// One typed input parameter of a command run (a scheduled command's or a server task's): an
// integer, a text, a Boolean, a GUID, a list of texts, of GUIDs or of integers. The commands
// take out the kind they expect by name (std::get_if), so a value of another kind is never read
// as theirs.
using ParameterValue = std::variant<std::int64_t, std::string, bool, Uuid, std::vector<std::string>,
                                    std::vector<Uuid>, std::vector<std::int64_t>>;

}  // namespace zv
