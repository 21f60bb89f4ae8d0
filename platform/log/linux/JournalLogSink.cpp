/*
 * Turns each log record into one journal entry whose subsystem and category are separate fields,
 * which LinuxLogTool later selects and reads back.
 */
#include "platform/log/linux/JournalLogSink.h"

#include <syslog.h>
// Every entry would otherwise name this file and line of the build as its source.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

namespace platform {
namespace {
// levelOfPriority in LinuxLogTool.cpp maps these back, so change both together.
int priorityOf(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return LOG_DEBUG;
    case LogLevel::Info:
      return LOG_INFO;
    case LogLevel::Default:
      return LOG_NOTICE;
    case LogLevel::Warning:
      return LOG_WARNING;
    case LogLevel::Error:
      return LOG_ERR;
    case LogLevel::Fault:
      return LOG_CRIT;
  }
  return LOG_NOTICE;
}
}  // namespace

void JournalLogSink::write(const LogRecord& record) {
  const auto message = shownMessage(record.message);
  // Texts go with their lengths, so none needs a closing null byte. The field names must equal the
  // header's constants, and the final nullptr ends the argument list.
  sd_journal_send("MESSAGE=%.*s", static_cast<int>(message.size()), message.data(), "PRIORITY=%d",
                  priorityOf(record.level), "SYSLOG_IDENTIFIER=%s", programName_.c_str(),
                  "VELMORA_SUBSYSTEM=%.*s", static_cast<int>(record.subsystem.size()),
                  record.subsystem.data(), "VELMORA_CATEGORY=%.*s",
                  static_cast<int>(record.category.size()), record.category.data(), nullptr);
}

}  // namespace platform
