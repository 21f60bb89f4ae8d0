#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/filewatch/FileWatch.h"
#include "platform/filewatch/PathWatcher.h"

namespace qel {

// Watches one file (the agent configuration file, whose change is how news of new client
// items reaches the enforcement family) and calls its handler on the watcher's own thread:
// with 0 as soon as watching begins (or at once, when the settings ask for it), then with the
// event flags of each batch (0x1 delete, 0x2 write, 0x4 extend, 0x8 attributes, 0x20 rename).
// After a delete, write or rename, or once the path leads to another file than the one watched,
// it watches the file afresh, waiting for it to exist again (trying every retry interval), and
// calls the handler with 0 once more. Each batch is followed by a pause before the next is
// handled. Never stop or release the watcher from its own handler.
class QELFileWatcher {
 public:
  using Handler = std::function<void(std::uint32_t flags)>;

  static constexpr std::uint32_t kReopenEvents = 0x23;

  struct Settings {
    std::chrono::milliseconds retryInterval{200};
    std::chrono::milliseconds eventPause{2000};
    // Also call the handler with 0 at once when the file cannot be watched at the start
    // (missing, or not readable), so that its owner reads it as it stands: a file it must act
    // on may not wait for a watch. The call with 0 still follows once the watch opens.
    bool callWhileUnwatchable = false;
    // The "fileWatcherRetryInterval" and "fileWatcherEventPause" timing settings.
    static Settings fromSettings();
  };

  // Starts watching at once.
  QELFileWatcher(
      std::string filePath, Handler handler,
      std::shared_ptr<platform::FileWatchService> service = platform::FileWatchService::system(),
      Settings settings = Settings::fromSettings());
  ~QELFileWatcher();
  QELFileWatcher(const QELFileWatcher&) = delete;
  QELFileWatcher& operator=(const QELFileWatcher&) = delete;

  const std::string& filePath() const { return filePath_; }
  void startWatchingFile();
  void stopWatchingFile();

 private:
  void run();
  // Waits up to the duration; false when the watcher stopped meanwhile.
  bool pause(std::chrono::milliseconds duration);
  // Keeps trying until a watch opens; false when the watcher stopped meanwhile. The first
  // failure calls the handler when the settings ask for it (`unwatchedCall` is then cleared).
  // `watched` is what the path led to as the watch was set.
  std::unique_ptr<platform::FileWatch> openWatch(
      bool& unwatchedCall, std::optional<platform::PathWatcher::PathIdentity>& watched);

  std::string filePath_;
  Handler handler_;
  std::shared_ptr<platform::FileWatchService> service_;
  Settings settings_;

  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  platform::FileWatch* current_ = nullptr;
  std::thread thread_;
};

}  // namespace qel
