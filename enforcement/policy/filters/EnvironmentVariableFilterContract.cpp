/*
 * Supplies the environment-variable filter's descriptor as one function-local static, built on the
 * first call.
 */
#include "enforcement/policy/filters/EnvironmentVariableFilterContract.h"

namespace qel {

const ContractTypeDescriptor& EnvironmentVariableFilterContract::type() {
  static const ContractTypeOf<EnvironmentVariableFilterContract> type;
  return type;
}

}  // namespace qel
