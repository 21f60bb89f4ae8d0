#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

namespace platform {

// One watched file: what happens to that file (the file itself, not its name: after a rename
// or a delete the watch still follows the old file, and its owner opens a new watch).
class FileWatch {
 public:
  virtual ~FileWatch() = default;

  // Waits for events and returns those that arrived together as one flags word (FileEvents),
  // as a vnode source merges the events pending since it last reported; nothing once the
  // watch was cancelled or failed.
  virtual std::optional<std::uint32_t> waitForEvents() = 0;
  // Ends every wait, now and later; may be called from any thread.
  virtual void cancel() = 0;
};

// Opens watches of files.
class FileWatchService {
 public:
  virtual ~FileWatchService() = default;
  // The file's errno when it cannot be watched, such as ENOENT while it does not exist.
  virtual std::expected<std::unique_ptr<FileWatch>, std::error_code> watch(
      const std::filesystem::path& file) = 0;

  // The service of this system (inotify on Linux).
  static std::shared_ptr<FileWatchService> system();
};

}  // namespace platform
