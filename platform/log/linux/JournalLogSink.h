#pragma once

#include <string>

#include "platform/log/LogSink.h"

namespace platform {

// Sends lines to the systemd journal with the subsystem and category as their own fields, so
// that export can select the agent's lines by subsystem.
class JournalLogSink : public LogSink {
 public:
  explicit JournalLogSink(std::string programName) : programName_(std::move(programName)) {}
  void write(const LogRecord& record) override;

  static constexpr const char* kSubsystemField = "VELMORA_SUBSYSTEM";
  static constexpr const char* kCategoryField = "VELMORA_CATEGORY";

 private:
  std::string programName_;
};

}  // namespace platform
