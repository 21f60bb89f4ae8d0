#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>

#include "platform/log/LogSink.h"

namespace platform {

// Appends lines to one file per program. When the file passes its cap it is renamed to
// "<name>.1" (replacing the previous one) and a new file is started, so a program never holds
// more than twice the cap on disk.
class FileLogSink : public LogSink {
 public:
  static constexpr std::uintmax_t kDefaultCapBytes = 8 * 1024 * 1024;

  FileLogSink(std::filesystem::path file, std::uintmax_t capBytes = kDefaultCapBytes);
  ~FileLogSink() override;
  FileLogSink(const FileLogSink&) = delete;
  FileLogSink& operator=(const FileLogSink&) = delete;

  void write(const LogRecord& record) override;
  const std::filesystem::path& file() const { return file_; }

 private:
  bool openLocked();
  void rotateLocked();

  std::filesystem::path file_;
  std::uintmax_t capBytes_;
  std::mutex mutex_;
  int fd_ = -1;
  std::uintmax_t size_ = 0;
};

}  // namespace platform
