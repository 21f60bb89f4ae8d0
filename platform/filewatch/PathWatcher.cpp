#include "platform/filewatch/PathWatcher.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "platform/filewatch/FileEvents.h"

namespace platform {

std::optional<PathWatcher::PathIdentity> PathWatcher::identityAt(
    const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  const FileIdentity entry{info.st_dev, info.st_ino};
  if (!S_ISLNK(info.st_mode)) return PathIdentity{entry, entry};
  if (::stat(path.c_str(), &info) != 0) return PathIdentity{entry, std::nullopt};
  return PathIdentity{entry, FileIdentity{info.st_dev, info.st_ino}};
}

PathWatcher::PathWatcher(std::filesystem::path path, Handler handler, Settings settings,
                         std::shared_ptr<FileWatchService> service)
    : path_(std::move(path)),
      handler_(std::move(handler)),
      settings_(settings),
      service_(std::move(service)),
      thread_([this] { run(); }) {}

PathWatcher::~PathWatcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (current_) current_->cancel();
    stopped_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

bool PathWatcher::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return !stopped_.wait_for(lock, duration, [this] { return stopping_; });
}

bool PathWatcher::follow(FileWatch& watch, const std::optional<PathIdentity>& watched) {
  for (;;) {
    // Replaced since the watch was set (by the handler's look, or by a save as it started): the
    // watch holds the file that left the path, whose events may all be spent.
    if (identityAt(path_) != watched) return true;
    const auto flags = watch.waitForEvents();
    // Cancelled, or the watch failed: after a pause, a new one.
    if (!flags) return pause(settings_.retryInterval);
    if (!pause(settings_.pause)) return false;
    handler_();
    // A deleted file's watch sees nothing more, and the file at the path now may carry its
    // inode number, so looking the same is no sign that it is the one watched.
    if (*flags & FileEvents::deleted) return true;
  }
}

void PathWatcher::run() {
  for (;;) {
    // Taken before the watch is set, so that a file replaced in between is a change.
    const auto watched = identityAt(path_);
    auto watch = service_->watch(path_);
    if (watch) {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      current_ = watch->get();
    }
    handler_();
    const bool going = watch ? follow(**watch, watched) : pause(settings_.retryInterval);
    std::lock_guard lock(mutex_);
    current_ = nullptr;
    if (!going || stopping_) return;
  }
}

}  // namespace platform
