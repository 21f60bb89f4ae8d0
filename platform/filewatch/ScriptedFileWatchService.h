#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/filewatch/FileWatch.h"

namespace platform {

// A file watch service that tests drive: whether the file can be watched, and the flags words
// the open watch reports. It counts the watches opened.
class ScriptedFileWatchService final
    : public FileWatchService,
      public std::enable_shared_from_this<ScriptedFileWatchService> {
 public:
  std::expected<std::unique_ptr<FileWatch>, std::error_code> watch(
      const std::filesystem::path& file) override;

  // While false, opening fails with ENOENT.
  void setFileExists(bool exists);
  // The next report of the watch open now (or of the next one opened).
  void deliver(std::uint32_t flags);
  int watchesOpened() const;
  int openAttempts() const;

 private:
  friend class ScriptedFileWatch;
  std::optional<std::uint32_t> next(const bool& cancelled);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool exists_ = true;
  std::deque<std::uint32_t> pending_;
  int opened_ = 0;
  int attempts_ = 0;
};

}  // namespace platform
