#pragma once

#include <mutex>

#include "platform/log/LogSink.h"

namespace platform {

// Writes whole lines to a file descriptor (standard error in the foreground).
class StreamLogSink : public LogSink {
 public:
  explicit StreamLogSink(int fd) : fd_(fd) {}
  void write(const LogRecord& record) override;

 private:
  int fd_;
  std::mutex mutex_;
};

}  // namespace platform
