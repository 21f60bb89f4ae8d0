#pragma once

#include <vector>

#include "base/contracts/model/ContractType.h"

namespace zv {

// Every contract type a factory registers when it is given no list, in case-insensitive
// alphabetical order of their names (39 types).
const std::vector<const ContractType*>& registeredXmlBasedContractTypes();

}  // namespace zv
