/*
 * Creates each of the two shared contract loggers on first use, as a function-local static whose
 * initialization is thread-safe.
 */
#include "enforcement/policy/contracts/XmlBasedContract.h"

#include "enforcement/policy/log/QelLogCategories.h"

namespace qel {

const platform::Logger& XmlBasedContract::log() {
  static const platform::Logger logger = qelLogger(LogCategory::contract);
  return logger;
}

const platform::Logger& XmlBasedContract::traceLog() {
  static const platform::Logger logger = qelLogger(LogCategory::traceContract);
  return logger;
}

}  // namespace qel
