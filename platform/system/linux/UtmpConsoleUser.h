#pragma once

#include <utmp.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include "platform/filewatch/FileWatch.h"
#include "platform/system/ConsoleUser.h"

namespace platform {

// Whether a login record's line is the console's: a virtual console ("tty1"), "console", or an
// X display (":0", ":1.0").
bool isConsoleLine(std::string_view line);

// The user of the newest live login on a console line or X display, by name; nobody when there
// is none. A login counts as live while its process runs.
ConsoleUser consoleUserFromLoginRecords(std::span<const struct utmp> records,
                                        const std::function<bool(pid_t)>& isRunning);

// The console user from the login records file, for machines without a login manager; the file
// is read again each time it changes.
class UtmpConsoleUser final : public ConsoleUserSource {
 public:
  static constexpr std::string_view kLoginRecordsFile = "/run/utmp";

  explicit UtmpConsoleUser(
      std::filesystem::path file = std::filesystem::path(kLoginRecordsFile),
      std::shared_ptr<FileWatchService> watchService = FileWatchService::system());
  ~UtmpConsoleUser() override;

  ConsoleUser current() override;
  bool start(Handler handler) override;
  void stop() override;

 private:
  void run(ConsoleUser last, Handler handler);

  std::filesystem::path file_;
  std::shared_ptr<FileWatchService> watchService_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::unique_ptr<FileWatch> watch_;
  std::thread thread_;
};

}  // namespace platform
