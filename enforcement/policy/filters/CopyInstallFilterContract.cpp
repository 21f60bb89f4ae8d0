#include "enforcement/policy/filters/CopyInstallFilterContract.h"

namespace qel {

const ContractTypeDescriptor& CopyInstallFilterContract::type() {
  static const ContractTypeOf<CopyInstallFilterContract> type;
  return type;
}

}  // namespace qel
