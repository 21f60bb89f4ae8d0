/*
 * Works out the console user from the login records and watches their file. current() reads the
 * whole file and lets consoleUserFromLoginRecords() choose. start() takes one answer as the
 * baseline and runs a thread that waits on a file watch, or retries on a timer while none can be
 * opened, and reports a user whose name differs. mutex_ guards watch_ and stopping_, through which
 * stop() ends either wait. stopping_ is never cleared, so a stopped source can't be started again.
 */
#include "platform/system/linux/UtmpConsoleUser.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files/AtomicFile.h"
#include "platform/filewatch/FileEvents.h"
#include "platform/system/linux/ConsoleUserNames.h"

namespace platform {
namespace {

// The login records file holds a few records per terminal; a file far larger is not one.
constexpr std::size_t kMaxRecordsFileBytes = 4 << 20;

// A name that fills its field has no NUL, so the search is bounded by the field's size.
std::string fieldText(const char* field, std::size_t size) {
  return std::string(field, std::find(field, field + size, '\0'));
}

bool allDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Signal 0 delivers nothing and only checks that the process exists; EPERM means it does but
// belongs to another user. Zero and negative ids are ruled out first because kill() takes them as
// process groups.
bool processRuns(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::vector<struct utmp> readRecords(const std::filesystem::path& file) {
  std::vector<struct utmp> records;
  SafeReadOptions options;
  options.maxBytes = kMaxRecordsFileBytes;
  auto bytes = readWholeFile(file, options);
  if (!bytes) return records;
  // The division drops an incomplete record at the end of the file.
  records.resize(bytes->size() / sizeof(struct utmp));
  std::memcpy(records.data(), bytes->data(), records.size() * sizeof(struct utmp));
  return records;
}

}  // namespace

bool isConsoleLine(std::string_view line) {
  if (line == "console") return true;
  // Only digits may follow, so "tty1" passes while "ttyS0" and a bare "tty" don't.
  if (line.starts_with("tty")) return allDigits(line.substr(3));
  if (!line.starts_with(":")) return false;
  const auto display = line.substr(1);
  const auto dot = display.find('.');
  if (dot == std::string_view::npos) return allDigits(display);
  return allDigits(display.substr(0, dot)) && allDigits(display.substr(dot + 1));
}

ConsoleUser consoleUserFromLoginRecords(std::span<const struct utmp> records,
                                        const std::function<bool(pid_t)>& isRunning) {
  const struct utmp* newest = nullptr;
  for (const auto& record : records) {
    if (record.ut_type != USER_PROCESS) continue;
    if (!isConsoleLine(fieldText(record.ut_line, sizeof record.ut_line))) continue;
    if (fieldText(record.ut_user, sizeof record.ut_user).empty()) continue;
    if (!isRunning(record.ut_pid)) continue;
    const auto later = [](const struct utmp& a, const struct utmp& b) {
      // Seconds are compared first, then microseconds: (20, 5) is later than (20, 3). For equal
      // times the record found first stays.
      return std::pair(a.ut_tv.tv_sec, a.ut_tv.tv_usec) >
             std::pair(b.ut_tv.tv_sec, b.ut_tv.tv_usec);
    };
    if (newest == nullptr || later(record, *newest)) newest = &record;
  }
  if (newest == nullptr) return {};
  const auto name = fieldText(newest->ut_user, sizeof newest->ut_user);
  auto user = consoleUserForName(name);
  // A login whose account is gone still names its user.
  if (user.nobody()) user.name = name;
  return user;
}

UtmpConsoleUser::UtmpConsoleUser(std::filesystem::path file,
                                 std::shared_ptr<FileWatchService> watchService)
    : file_(std::move(file)), watchService_(std::move(watchService)) {}

UtmpConsoleUser::~UtmpConsoleUser() { stop(); }

ConsoleUser UtmpConsoleUser::current() {
  const auto records = readRecords(file_);
  return consoleUserFromLoginRecords(records, processRuns);
}

bool UtmpConsoleUser::start(Handler handler) {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || stopping_) return false;
  // The baseline is read before the thread exists, so a change made after start() returns is
  // measured against the state before it.
  thread_ =
      std::thread([this, last = current(), handler = std::move(handler)] { run(last, handler); });
  return true;
}

void UtmpConsoleUser::run(ConsoleUser last, Handler handler) {
  for (;;) {
    FileWatch* watch = nullptr;
    bool fresh = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (!watch_) {
        auto opened = watchService_->watch(file_);
        fresh = opened.has_value();
        if (opened) watch_ = std::move(*opened);
      }
      // The pointer stays usable after the lock is released because only this thread resets
      // watch_; stop() merely cancels it.
      watch = watch_.get();
    }
    // A new watch is followed by a look at once: the file may have changed before it began.
    if (watch && !fresh) {
      // Waits without holding the lock, since stop() needs it to cancel the watch.
      const auto events = watch->waitForEvents();
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      // After a delete or rename the path may lead to another file, so the watch is dropped and
      // the next round opens a new one.
      if (!events || (*events & (FileEvents::deleted | FileEvents::renamed))) watch_.reset();
    } else if (!watch) {
      // No file yet: look again shortly.
      std::unique_lock lock(mutex_);
      // The predicate is checked under the lock, so a stop() that came just before the wait isn't
      // missed.
      if (stopped_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stopping_; }))
        return;
    }
    auto now = current();
    if (now.name == last.name) continue;
    last = now;
    handler(now);
  }
}

void UtmpConsoleUser::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (watch_) watch_->cancel();
    stopped_.notify_all();
  }
  // A handler may call stop() on the watching thread, which can't join itself. It then leaves
  // run() at the next check of stopping_, and the join falls to a later stop() from another
  // thread.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace platform
