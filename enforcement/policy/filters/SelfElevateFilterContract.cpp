#include "enforcement/policy/filters/SelfElevateFilterContract.h"

namespace qel {

const ContractTypeDescriptor& SelfElevateFilterContract::type() {
  static const ContractTypeOf<SelfElevateFilterContract> type;
  return type;
}

}  // namespace qel
