/*
 * Plays back flags words from one queue to the watches it opens, with no real file involved. A
 * test calls deliver, which wakes a watch waiting in next; the service's mutex guards the queue,
 * the counters and each watch's cancelled flag.
 */
#include "platform/filewatch/ScriptedFileWatchService.h"

#include <cerrno>

namespace platform {

class ScriptedFileWatch final : public FileWatch {
 public:
  explicit ScriptedFileWatch(std::shared_ptr<ScriptedFileWatchService> service)
      : service_(std::move(service)) {}

  std::optional<std::uint32_t> waitForEvents() override { return service_->next(cancelled_); }

  void cancel() override {
    // Set under the mutex that next holds while it tests the flag, so the wake-up can't fall
    // between that test and the sleep.
    std::lock_guard lock(service_->mutex_);
    cancelled_ = true;
    service_->changed_.notify_all();
  }

 private:
  std::shared_ptr<ScriptedFileWatchService> service_;
  bool cancelled_ = false;  // guarded by the service's mutex
};

std::expected<std::unique_ptr<FileWatch>, std::error_code> ScriptedFileWatchService::watch(
    const std::filesystem::path&) {
  std::lock_guard lock(mutex_);
  // Failed opens count here too, but not in opened_.
  ++attempts_;
  if (!exists_) return std::unexpected(std::error_code(ENOENT, std::generic_category()));
  ++opened_;
  changed_.notify_all();
  // The watch shares ownership of the service, which must therefore itself be held by a
  // shared_ptr.
  return std::make_unique<ScriptedFileWatch>(shared_from_this());
}

void ScriptedFileWatchService::setFileExists(bool exists) {
  std::lock_guard lock(mutex_);
  exists_ = exists;
}

void ScriptedFileWatchService::deliver(std::uint32_t flags) {
  std::lock_guard lock(mutex_);
  pending_.push_back(flags);
  changed_.notify_all();
}

int ScriptedFileWatchService::watchesOpened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

int ScriptedFileWatchService::openAttempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

// Cancellation wins over queued words, which stay for another watch. Words are not merged: two
// deliveries take two calls.
std::optional<std::uint32_t> ScriptedFileWatchService::next(const bool& cancelled) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return cancelled || !pending_.empty(); });
  if (cancelled) return std::nullopt;
  const auto flags = pending_.front();
  pending_.pop_front();
  return flags;
}

}  // namespace platform
