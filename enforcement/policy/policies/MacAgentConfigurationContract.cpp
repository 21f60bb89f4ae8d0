/*
 * Holds the item's one descriptor, built on first use, with standard property reading.
 */
#include "enforcement/policy/policies/MacAgentConfigurationContract.h"

namespace qel {

const ContractTypeDescriptor& MacAgentConfigurationContract::type() {
  static const ContractTypeOf<MacAgentConfigurationContract> type;
  return type;
}

}  // namespace qel
