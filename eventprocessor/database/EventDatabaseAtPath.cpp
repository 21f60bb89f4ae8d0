/*
 * Keeps one event database open and swaps it once another file can be opened at the path. `forRun`
 * checks the path and hands out shared pointers, files let go first; after reading one of those,
 * the caller passes it to `ranOn`, which drops it when no rows are left. The mutex guards the list
 * and the current pointer, and a run still holding a pointer keeps that database open after the
 * drop.
 */
#include "eventprocessor/database/EventDatabaseAtPath.h"

#include <algorithm>

#include "base/config/database/DatabaseFilesInUse.h"
#include "eventprocessor/EventProcessorLog.h"

namespace zv::eventprocessor {

std::expected<std::unique_ptr<EventDatabaseAtPath>, EventDatabaseError> EventDatabaseAtPath::open(
    const std::filesystem::path& file, EventDatabase::Options options) {
  auto database = EventDatabase::open(file, options);
  if (!database) return std::unexpected(database.error());
  return std::unique_ptr<EventDatabaseAtPath>(
      new EventDatabaseAtPath(file, options, std::move(*database)));
}

EventDatabaseAtPath::EventDatabaseAtPath(std::filesystem::path file, EventDatabase::Options options,
                                         std::shared_ptr<EventDatabase> current)
    : file_(std::move(file)),
      options_(options),
      logger_(eventProcessorLogger(LogCategory::eventDatabase)),
      current_(std::move(current)) {}

std::shared_ptr<EventDatabase> EventDatabaseAtPath::current() {
  std::lock_guard lock(mutex_);
  return current_;
}

std::vector<std::shared_ptr<EventDatabase>> EventDatabaseAtPath::forRun() {
  std::lock_guard lock(mutex_);
  followPathLocked();
  auto databases = letGo_;
  databases.push_back(current_);
  return databases;
}

void EventDatabaseAtPath::ranOn(const std::shared_ptr<EventDatabase>& database) {
  {
    std::lock_guard lock(mutex_);
    if (std::ranges::find(letGo_, database) == letGo_.end()) return;
  }
  // Queried without the mutex, so a slow read does not hold up other threads. If one of them drops
  // the same database meanwhile, the erase below finds nothing and does no harm.
  if (database->holdsRowsToReport()) return;
  std::lock_guard lock(mutex_);
  std::erase(letGo_, database);
}

// The enforcement service makes the file when none is there, and moves aside what is no file:
// until a file is there, the one open is read on.
void EventDatabaseAtPath::followPathLocked() {
  if (current_->stillAtPath()) return;
  using AtPath = DatabaseFilesInUse::AtPath;
  const auto found = DatabaseFilesInUse::whatIsAt(file_);
  // Set at the first look only: a file deleted and later recreated is still logged as deleted,
  // though by then a file is found.
  if (!gone_) gone_ = found == AtPath::nothing ? "deleted" : "replaced";
  if (found != AtPath::file) return;
  auto room = DatabaseFilesInUse::makeRoom(file_, &current_->filesInUse());
  auto opened = room ? EventDatabase::open(file_, options_)
                     : std::unexpected(EventDatabaseError{
                           EventDatabaseError::Code::couldNotOpenDatabaseFile, room.error()});
  // `current_` is untouched so far, so a failure leaves it in use and the next `forRun` tries
  // again, logging only the first failure.
  if (!opened) {
    if (!openFailureLogged_)
      logger_.error(
          "The event database {} was {} while in use, and the file now at its path could not be "
          "opened: {}; the one open is read until it can.",
          file_.string(), *gone_, opened.error().description());
    openFailureLogged_ = true;
    return;
  }
  logger_.error(
      "The event database {} was {} while in use; the file now at its path is read from now on, "
      "after the rows left in the one let go.",
      file_.string(), *gone_);
  // The old database joins the list before `current_` is overwritten; otherwise its remaining rows
  // would be out of reach.
  letGo_.push_back(std::move(current_));
  current_ = std::move(*opened);
  gone_.reset();
  openFailureLogged_ = false;
}

}  // namespace zv::eventprocessor
