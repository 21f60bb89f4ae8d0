#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "eventprocessor/database/EventDatabase.h"
#include "eventprocessor/database/EventDatabaseError.h"
#include "platform/log/Logger.h"

namespace zv::eventprocessor {

// The event database for every run, followed to its path. Root can delete or replace the file
// while the daemon has it open; the enforcement service then writes into the file at the path
// (it looks before each write), so each run first looks whether the file it reads is still
// there, and once a file is there in its place, reads that one from then on, with one line.
// The file let go stays open while rows are left in it: runs under way finish their batch in
// it, and each run takes what is left there before the rows at the path, so the rows written
// into it before the change are reported too. Safe for use from any thread.
class EventDatabaseAtPath {
 public:
  static std::expected<std::unique_ptr<EventDatabaseAtPath>, EventDatabaseError> open(
      const std::filesystem::path& file,
      EventDatabase::Options options = EventDatabase::defaultOptions());
  EventDatabaseAtPath(const EventDatabaseAtPath&) = delete;
  EventDatabaseAtPath& operator=(const EventDatabaseAtPath&) = delete;

  // The database at the path, as last looked at.
  std::shared_ptr<EventDatabase> current();

  // The databases a run reads, in order: files let go that may still hold rows, then the one at
  // the path, looked at first.
  std::vector<std::shared_ptr<EventDatabase>> forRun();

  // After a run has read a file let go: once no row is left in it, it is closed.
  void ranOn(const std::shared_ptr<EventDatabase>& database);

 private:
  EventDatabaseAtPath(std::filesystem::path file, EventDatabase::Options options,
                      std::shared_ptr<EventDatabase> current);
  void followPathLocked();

  const std::filesystem::path file_;
  const EventDatabase::Options options_;
  platform::Logger logger_;
  std::mutex mutex_;
  std::shared_ptr<EventDatabase> current_;
  std::vector<std::shared_ptr<EventDatabase>> letGo_;
  // How the file open left the path ("deleted", "replaced"), until one there is opened.
  std::optional<std::string> gone_;
  bool openFailureLogged_ = false;
};

}  // namespace zv::eventprocessor
