/*
 * Hands out the script command's one descriptor, built on first use, for unprefixed element names.
 */
#include "enforcement/policy/policies/AgentPowershellCommandContract.h"

namespace qel {

const ContractTypeDescriptor& AgentPowershellCommandContract::type() {
  static const UnprefixedContractTypeOf<AgentPowershellCommandContract> type;
  return type;
}

}  // namespace qel
