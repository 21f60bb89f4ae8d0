#include "enforcement/policy/filters/PrivilegedExecutableFilterContract.h"

namespace qel {

const ContractTypeDescriptor& PrivilegedExecutableFilterContract::type() {
  static const ContractTypeOf<PrivilegedExecutableFilterContract> type;
  return type;
}

}  // namespace qel
