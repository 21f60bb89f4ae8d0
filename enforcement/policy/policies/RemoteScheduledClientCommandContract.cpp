/*
 * Hands out this contract type's descriptor, the unprefixed kind, built on first call.
 */
#include "enforcement/policy/policies/RemoteScheduledClientCommandContract.h"

namespace qel {

const ContractTypeDescriptor& RemoteScheduledClientCommandContract::type() {
  static const UnprefixedContractTypeOf<RemoteScheduledClientCommandContract> type;
  return type;
}

}  // namespace qel
