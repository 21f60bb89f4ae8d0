/*
 * Logs the call and answers false, so an unexpected evaluation counts as not passing the filter.
 */
#include "base/contracts/model/FilterContract.h"

#include "base/contracts/model/ContractLoggers.h"

namespace zv {

bool FilterContract::invokedUnexpectedly(std::string_view typeName) {
  contractLogger().info("{} invoked unexpectedly.", typeName);
  return false;
}

}  // namespace zv
