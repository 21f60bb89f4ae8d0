#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/contracts/policies/ParameterValue.h"

namespace zv::tasks {

// A command's parameters by name, as a task's input or a scheduled command's values decode.
using CommandParameters = std::map<std::string, ParameterValue>;

// The parameter of that name when it is of the kind asked for; nothing when it is missing or
// of another kind (a GUID spelled as text is text, not a GUID).
std::optional<std::string> textParameter(const CommandParameters& parameters,
                                         const std::string& name);
std::optional<Uuid> guidParameter(const CommandParameters& parameters, const std::string& name);
std::optional<std::vector<Uuid>> guidListParameter(const CommandParameters& parameters,
                                                   const std::string& name);

// A value's plain text: a text as it is, a number in decimal digits, a truth value "true" or
// "false", a GUID as upper-case text, a list as its elements in brackets, texts quoted.
std::string plainText(const ParameterValue& value);
// The parameters as one text: ["name": value, ...], names in order, texts quoted.
std::string parametersText(const CommandParameters& parameters);

}  // namespace zv::tasks
