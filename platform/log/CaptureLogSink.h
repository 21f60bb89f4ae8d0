#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/LogSink.h"

namespace platform {

struct CapturedLogLine {
  LogLevel level;
  std::string subsystem;
  std::string category;
  std::string message;
  std::chrono::system_clock::time_point time;
};

// Keeps every line in memory so tests can assert on exact log texts.
class CaptureLogSink : public LogSink {
 public:
  void write(const LogRecord& record) override;

  std::vector<CapturedLogLine> lines() const;
  bool contains(std::string_view messagePart) const;
  size_t count(std::string_view messagePart) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedLogLine> lines_;
};

}  // namespace platform
