/*
 * Makes, on first call, the one logger that the keyed element maps share.
 */
#include "base/server/events/EventXMLElementMap.h"

#include "base/config/log/LogCategories.h"

namespace zv {

const platform::Logger& eventsLogger() {
  static const platform::Logger instance = commonLogger(LogCategory::events);
  return instance;
}

}  // namespace zv
