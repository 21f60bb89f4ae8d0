#include <gtest/gtest.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/system/linux/UtmpConsoleUser.h"
#include "platform/system/scripted/ScriptedConsoleUser.h"
#include "testing/support/TempDir.h"

namespace {

// The record starts zeroed and strncpy() pads with NULs, so short names end properly in their
// fixed fields.
struct utmp loginRecord(short type, const char* line, const char* user, pid_t pid, long seconds) {
  struct utmp record {};
  record.ut_type = type;
  record.ut_pid = pid;
  std::strncpy(record.ut_line, line, sizeof record.ut_line);
  std::strncpy(record.ut_user, user, sizeof record.ut_user);
  record.ut_tv.tv_sec = static_cast<std::int32_t>(seconds);
  return record;
}

const pid_t kLive = 100;
const pid_t kGone = 200;
// Takes the place of the real process check, so the cases don't depend on which processes happen
// to run.
bool running(pid_t pid) { return pid == kLive; }

TEST(ConsoleUserTest, ConsoleLinesAreVirtualConsolesTheConsoleAndXDisplays) {
  for (const char* line : {"tty1", "tty63", "console", ":0", ":1", ":0.0"})
    EXPECT_TRUE(platform::isConsoleLine(line)) << line;
  // Near misses: a "tty" without a number or with other letters, and a display whose number or
  // screen part is missing or not a number.
  for (const char* line : {"pts/0", "tty", "ttyS0", ":", ":x", ":0.", "", "ttyconsole"})
    EXPECT_FALSE(platform::isConsoleLine(line)) << line;
}

TEST(ConsoleUserTest, NewestLiveLoginOnAConsoleLineNamesTheUser) {
  struct Case {
    const char* name;
    std::vector<struct utmp> records;
    const char* expected;
  };
  // "loginwindow" is the name a ConsoleUser carries when it stands for nobody. Where two logins
  // compete, the record order is chosen to catch shortcuts: the newest of two comes first, so
  // taking the last record would fail, and the ended login has the later time, so comparing times
  // before checking the process would fail too.
  const std::vector<Case> cases{
      {"no records", {}, "loginwindow"},
      {"terminal logins only",
       {loginRecord(USER_PROCESS, "pts/0", "root", kLive, 10)},
       "loginwindow"},
      {"console login", {loginRecord(USER_PROCESS, "tty1", "root", kLive, 10)}, "root"},
      {"its process is gone",
       {loginRecord(USER_PROCESS, "tty1", "root", kGone, 10)},
       "loginwindow"},
      {"a dead record", {loginRecord(DEAD_PROCESS, "tty1", "root", kLive, 10)}, "loginwindow"},
      {"the newest of two",
       {loginRecord(USER_PROCESS, ":0", "root", kLive, 30),
        loginRecord(USER_PROCESS, "tty2", "daemon", kLive, 20)},
       "root"},
      {"the newer one ended",
       {loginRecord(USER_PROCESS, "tty2", "daemon", kLive, 20),
        loginRecord(USER_PROCESS, ":0", "root", kGone, 30)},
       "daemon"},
      {"an account that is gone keeps its name",
       {loginRecord(USER_PROCESS, "tty1", "zz-no-such-user", kLive, 10)},
       "zz-no-such-user"},
  };
  for (const auto& test : cases) {
    const auto user = platform::consoleUserFromLoginRecords(test.records, running);
    EXPECT_EQ(user.name, test.expected) << test.name;
  }
  const auto root = platform::consoleUserFromLoginRecords(
      std::vector{loginRecord(USER_PROCESS, "tty1", "root", kLive, 10)}, running);
  // The name alone doesn't show that the account's ids were filled in; root's uid is 0.
  EXPECT_EQ(root.uid, 0u);
}

// Collects reported changes for a test to wait on.
class Changes {
 public:
  platform::ConsoleUserSource::Handler handler() {
    return [this](const platform::ConsoleUser& user) {
      // The file source calls this on its own thread while the test waits on another, hence the
      // lock.
      std::lock_guard lock(mutex_);
      names_.push_back(user.name);
      changed_.notify_all();
    };
  }
  std::vector<std::string> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    // On a timeout the names gathered so far are returned, so a missing report fails the
    // comparison instead of hanging the test.
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return names_.size() >= count; });
    return names_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> names_;
};

void writeRecords(const std::filesystem::path& file, const std::vector<struct utmp>& records) {
  const auto temporary = file.string() + ".new";
  std::ofstream out(temporary, std::ios::binary);
  out.write(reinterpret_cast<const char*>(records.data()),
            static_cast<std::streamsize>(records.size() * sizeof(struct utmp)));
  // Closing writes out what is still buffered, so it has to come before the rename.
  out.close();
  // Renaming over the old file means a reader finds either the old records or the new ones, never
  // half of them. It also replaces the watched file, so the source has to go on following the
  // path.
  std::filesystem::rename(temporary, file);
}

TEST(ConsoleUserTest, LoginRecordsFileIsReadAgainWhenItChanges) {
  testing_support::TempDir dir;
  const auto file = dir / "utmp";
  // This source asks the system whether the process runs, so the records carry the test's own id,
  // which surely does.
  const pid_t self = ::getpid();
  // A terminal login to begin with, so that the baseline is nobody and the console login below
  // counts as a change.
  writeRecords(file, {loginRecord(USER_PROCESS, "pts/1", "root", self, 10)});
  platform::UtmpConsoleUser source(file);
  EXPECT_EQ(source.current().name, "loginwindow");
  Changes changes;
  ASSERT_TRUE(source.start(changes.handler()));
  writeRecords(file, {loginRecord(USER_PROCESS, "tty1", "root", self, 20)});
  EXPECT_EQ(changes.waitFor(1), std::vector<std::string>{"root"});
  // A rewrite that leaves the same user is no change.
  writeRecords(file, {loginRecord(USER_PROCESS, "tty1", "root", self, 20),
                      loginRecord(USER_PROCESS, "pts/2", "daemon", self, 30)});
  writeRecords(file, {});
  // Exactly these two names: an extra "root" would show that the rewrite in between had been
  // reported.
  EXPECT_EQ(changes.waitFor(2), (std::vector<std::string>{"root", "loginwindow"}));
  // Ends the thread while changes still exists; being declared after source, it is destroyed
  // first, and the handler points to it.
  source.stop();
}

TEST(ConsoleUserTest, ScriptedSourceReportsOnlyChangesOfName) {
  platform::ScriptedConsoleUser source(platform::ConsoleUser{"alice", 1000, 1000});
  Changes changes;
  source.setConsoleUser({"bob", 1001, 1001});  // not started: nobody told
  ASSERT_TRUE(source.start(changes.handler()));
  // The name is already "bob" from before the start, so this call reports nothing either.
  source.setConsoleUser({"bob", 1001, 1001});
  source.setConsoleUser({});
  // The handler runs inside setConsoleUser(), so the list is complete by now and the wait returns
  // at once.
  EXPECT_EQ(changes.waitFor(1), std::vector<std::string>{"loginwindow"});
  EXPECT_TRUE(source.current().nobody());
}

}  // namespace
