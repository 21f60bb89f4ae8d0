/*
 * Selects the source of console user news by testing for logind at each call; the caller owns the
 * result.
 */
#include "platform/system/ConsoleUser.h"

#include "platform/system/linux/LogindConsoleUser.h"
#include "platform/system/linux/UtmpConsoleUser.h"

namespace platform {

std::unique_ptr<ConsoleUserSource> ConsoleUserSource::system() {
  if (LogindConsoleUser::available()) return std::make_unique<LogindConsoleUser>();
  return std::make_unique<UtmpConsoleUser>();
}

}  // namespace platform
