#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/filewatch/FileWatch.h"
#include "platform/io/UniqueFd.h"

namespace platform {

// A watch of one file with inotify: modify, attribute changes, delete-self and move-self map to
// written, attributes, deleted and renamed. A path that is a symbolic link has both the link
// and the file it leads to watched, so that either one replaced is seen. A rename over the watched
// file takes away its last link (attributes) and then the file itself (deleted); both are merged
// into one word, since the events that come within a short settling time of each other are read
// together.
class InotifyFileWatch final : public FileWatch {
 public:
  static constexpr std::chrono::milliseconds kSettlingTime{50};

  static std::expected<std::unique_ptr<InotifyFileWatch>, std::error_code> open(
      const std::filesystem::path& file);

  std::optional<std::uint32_t> waitForEvents() override;
  void cancel() override;

  // The flags of a buffer of inotify events, as read at once.
  static std::uint32_t flagsOf(const char* buffer, std::size_t length);

 private:
  InotifyFileWatch(UniqueFd inotify, UniqueFd wake)
      : inotify_(std::move(inotify)), wake_(std::move(wake)) {}
  // Reads every event that is there now; nothing when the watch is gone.
  std::optional<std::uint32_t> drain();

  UniqueFd inotify_;
  UniqueFd wake_;
  bool gone_ = false;
};

class InotifyFileWatchService final : public FileWatchService {
 public:
  std::expected<std::unique_ptr<FileWatch>, std::error_code> watch(
      const std::filesystem::path& file) override;
};

}  // namespace platform
