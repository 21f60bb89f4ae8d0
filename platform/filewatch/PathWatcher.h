#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/filewatch/FileWatch.h"

namespace platform {

// Calls its handler, on a thread of its own, whenever the file at a path may have changed or
// gone: once when it starts watching, after each batch of events of the file it watches (once
// the batch has settled for `pause`), and, while nothing can be watched at the path, every
// `retryInterval`. When the path no longer leads to the file it watches (deleted, renamed,
// replaced), it watches whatever is at the path then. The handler learns nothing but that it
// should look; it must not stop or release the watcher.
class PathWatcher {
 public:
  using Handler = std::function<void()>;

  struct Settings {
    std::chrono::milliseconds retryInterval{std::chrono::seconds(2)};
    std::chrono::milliseconds pause{std::chrono::milliseconds(200)};
  };

  // Starts watching at once.
  PathWatcher(std::filesystem::path path, Handler handler, Settings settings,
              std::shared_ptr<FileWatchService> service = FileWatchService::system());
  // Stops, and waits for a handler under way.
  ~PathWatcher();
  PathWatcher(const PathWatcher&) = delete;
  PathWatcher& operator=(const PathWatcher&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The file a path leads to.
  struct FileIdentity {
    dev_t device;
    ino_t inode;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  };
  // What a path leads to: its own entry (the link, when it is one) and the file reached through
  // it, none for a link that leads nowhere. A watch of the path holds both.
  struct PathIdentity {
    FileIdentity entry;
    std::optional<FileIdentity> file;
    friend bool operator==(const PathIdentity&, const PathIdentity&) = default;
  };
  // None while nothing is at the path.
  static std::optional<PathIdentity> identityAt(const std::filesystem::path& path);

 private:
  void run();
  // Waits up to the duration; false when the watcher stopped meanwhile.
  bool pause(std::chrono::milliseconds duration);
  // The watched file's events until the path leads elsewhere than `watched`, what it led to
  // before the watch was set; false once stopped.
  bool follow(FileWatch& watch, const std::optional<PathIdentity>& watched);

  std::filesystem::path path_;
  Handler handler_;
  Settings settings_;
  std::shared_ptr<FileWatchService> service_;

  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  FileWatch* current_ = nullptr;
  std::thread thread_;
};

}  // namespace platform
