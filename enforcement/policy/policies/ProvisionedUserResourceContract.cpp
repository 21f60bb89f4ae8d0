/*
 * Hands out the contract type's one descriptor, built on the first call.
 */
#include "enforcement/policy/policies/ProvisionedUserResourceContract.h"

namespace qel {

const ContractTypeDescriptor& ProvisionedUserResourceContract::type() {
  static const ContractTypeOf<ProvisionedUserResourceContract> type;
  return type;
}

}  // namespace qel
