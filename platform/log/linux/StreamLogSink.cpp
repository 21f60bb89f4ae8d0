/*
 * Each record is formatted before the lock is taken, then written in a loop under it, so threads
 * sharing the sink never mix their lines.
 */
#include "platform/log/linux/StreamLogSink.h"

#include <unistd.h>

#include <string>

namespace platform {

void StreamLogSink::write(const LogRecord& record) {
  const std::string line = formatLogLine(record);
  std::lock_guard lock(mutex_);
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t written = ::write(fd_, line.data() + done, line.size() - done);
    if (written <= 0) return;
    done += static_cast<size_t>(written);
  }
}

}  // namespace platform
