#pragma once

#include <string>

#include "enforcement/policy/config/PolicySnapshot.h"

namespace qel {

// The text "qelpolicy show" prints for one snapshot: the policies in evaluation order with
// their references, the configuration policy, the just-in-time admin request and the
// provisioned groups.
std::string policySetReport(const PolicySnapshot& snapshot);

}  // namespace qel
