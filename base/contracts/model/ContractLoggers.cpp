/*
 * Each function builds its logger in a local static on the first call, which C++ makes
 * thread-safe, and later calls return a reference to that same object.
 */
#include "base/contracts/model/ContractLoggers.h"

#include "base/config/log/LogCategories.h"

namespace zv {

const platform::Logger& xmlLogger() {
  static const platform::Logger logger = commonLogger(LogCategory::xmlBasedContract);
  return logger;
}

const platform::Logger& contractLogger() {
  static const platform::Logger logger = commonLogger(LogCategory::contractInfo);
  return logger;
}

const platform::Logger& filterContractLogger() {
  static const platform::Logger logger = commonLogger(LogCategory::filterContract);
  return logger;
}

}  // namespace zv
