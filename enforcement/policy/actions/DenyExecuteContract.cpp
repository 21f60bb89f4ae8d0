/*
 * Supplies the plain shared descriptor, as this action adds no XML fields.
 */
#include "enforcement/policy/actions/DenyExecuteContract.h"

namespace qel {

const ContractTypeDescriptor& DenyExecuteContract::type() {
  static const ContractTypeOf<DenyExecuteContract> type;
  return type;
}

}  // namespace qel
