/*
 * Copies log records into a list and answers searches of their message texts, with one mutex
 * guarding the list.
 */
#include "platform/log/CaptureLogSink.h"

#include <algorithm>

namespace platform {

void CaptureLogSink::write(const LogRecord& record) {
  std::lock_guard lock(mutex_);
  // The record only holds views, so the texts are copied to outlive the call.
  lines_.push_back({record.level, std::string(record.subsystem), std::string(record.category),
                    std::string(record.message), record.time});
}

std::vector<CapturedLogLine> CaptureLogSink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// Takes no lock itself: count does, and the mutex is not recursive.
bool CaptureLogSink::contains(std::string_view messagePart) const { return count(messagePart) > 0; }

size_t CaptureLogSink::count(std::string_view messagePart) const {
  std::lock_guard lock(mutex_);
  return std::count_if(lines_.begin(), lines_.end(), [&](const CapturedLogLine& line) {
    return line.message.find(messagePart) != std::string::npos;
  });
}

void CaptureLogSink::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace platform
