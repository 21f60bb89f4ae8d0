/*
 * Runs one thread that opens a watch on a path, reports to the handler and opens a new watch when
 * the file changes or is replaced. run() drives the cycle, openWatch() retries until a watch
 * exists, and pause() is a wait that stopping cuts short. The mutex guards the stop flag, the
 * current watch and the thread handle, and is not held while the handler runs.
 */
#include "enforcement/policy/watch/QELFileWatcher.h"

#include <sys/stat.h>

#include <utility>

#include "base/config/settings/TimingSettings.h"
#include "enforcement/policy/log/LogMessage.h"
#include "platform/filewatch/PathWatcher.h"

namespace qel {
namespace {

std::chrono::milliseconds setting(std::string_view key, std::chrono::milliseconds fallback) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      zv::TimingSettings::seconds(key, fallback));
}

}  // namespace

QELFileWatcher::Settings QELFileWatcher::Settings::fromSettings() {
  // Serves as the fallback, 200 ms and 2000 ms; callWhileUnwatchable is not read from the settings
  // and stays false.
  Settings defaults;
  return {setting("fileWatcherRetryInterval", defaults.retryInterval),
          setting("fileWatcherEventPause", defaults.eventPause)};
}

QELFileWatcher::QELFileWatcher(std::string filePath, Handler handler,
                               std::shared_ptr<platform::FileWatchService> service,
                               Settings settings)
    : filePath_(std::move(filePath)),
      handler_(std::move(handler)),
      service_(std::move(service)),
      settings_(settings) {
  startWatchingFile();
}

QELFileWatcher::~QELFileWatcher() { stopWatchingFile(); }

void QELFileWatcher::startWatchingFile() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  struct stat status {};
  // A missing file is only logged: the thread starts anyway and openWatch() keeps trying.
  if (::stat(filePath_.c_str(), &status) != 0)
    logMessage(kLogError, stderr,
               "Unable to find file @ {}, please verify that the file exists before continuing.",
               filePath_);
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void QELFileWatcher::stopWatchingFile() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (current_) current_->cancel();
    stopped_.notify_all();
    // Moved out so that the join happens without the lock, which run() needs to finish; joining
    // under it would deadlock. A second stop finds no thread and returns.
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

bool QELFileWatcher::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return !stopped_.wait_for(lock, duration, [this] { return stopping_; });
}

std::unique_ptr<platform::FileWatch> QELFileWatcher::openWatch(
    bool& unwatchedCall, std::optional<platform::PathWatcher::PathIdentity>& watched) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return nullptr;
    }
    // Taken before the watch is set, so that a file replaced in between is a change.
    watched = platform::PathWatcher::identityAt(filePath_);
    auto watch = service_->watch(filePath_);
    if (watch) {
      std::lock_guard lock(mutex_);
      // Checked again because a stop that came while the watch was being opened found no current
      // watch to cancel.
      if (stopping_) return nullptr;
      current_ = watch->get();
      return std::move(*watch);
    }
    // The exchange allows this call once per run; a missing file is expected here and is not
    // logged as an error.
    if (std::exchange(unwatchedCall, false)) {
      if (watch.error() != std::errc::no_such_file_or_directory)
        logMessage(kLogError, stderr, "Unable to watch file @ {}: {}; it is read as it is now.",
                   filePath_, watch.error().message());
      handler_(0);
    }
    if (!pause(settings_.retryInterval)) return nullptr;
  }
}

void QELFileWatcher::run() {
  bool pauseAfterOpening = false;
  bool unwatchedCall = settings_.callWhileUnwatchable;
  for (;;) {
    std::optional<platform::PathWatcher::PathIdentity> watched;
    auto watch = openWatch(unwatchedCall, watched);
    if (!watch) return;
    unwatchedCall = false;
    handler_(0);
    bool watching = !pauseAfterOpening || pause(settings_.eventPause);
    while (watching) {
      const auto flags = watch->waitForEvents();
      if (!flags) break;
      handler_(*flags);
      // The file itself changed or went, or the path leads to another file (one replaced while
      // it had a second name only loses a link): watch whatever is at the path now, then pause.
      pauseAfterOpening =
          (*flags & kReopenEvents) != 0 || platform::PathWatcher::identityAt(filePath_) != watched;
      // Flags 0x6 (write and extend) masked with 0x23 give 0x2, so the file is reopened; 0x4 alone
      // gives 0, and the same watch goes on if the identity still matches.
      if (pauseAfterOpening) break;
      watching = pause(settings_.eventPause);
    }
    std::lock_guard lock(mutex_);
    // Cleared under the lock before the watch is destroyed at the end of this pass, so
    // stopWatchingFile() cannot cancel one that is gone.
    current_ = nullptr;
    if (stopping_) return;
  }
}

}  // namespace qel
