// The schedule manager on a clock the test moves, with shell scripts as commands (items of the
// store, served by the development server), the recording service manager and the run-record
// file in a temporary root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <fstream>
#include <thread>

#include "base/triggers/tests/TriggerTestSupport.h"
#include "platform/files/AtomicFile.h"
#include "platform/launchd/NoServiceManagerLaunchctl.h"
#include "testing/support/Eventually.h"
#include "zvcored/tasks/tests/TaskEngineFixture.h"

using namespace zv;
using namespace zv::tasks;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::eventually;
using trigger_test::utc;

namespace {

// With a zero offset, a trigger boundary and a utc() instant written with the same digits are the
// same moment, so the tests can compare them directly.
const TimeZone kUtc = TimeZone::fixedOffset(0s);

DateComponents boundary(std::string_view text) { return trigger_test::boundary(text, kUtc); }

// Pads n to twelve hexadecimal digits, so different small numbers give different ids: 10 ends in
// 00000000000A and 1000 in 0000000003E8.
Uuid itemId(int n) { return *Uuid::parse(fmt::format("33333333-CCCC-4CCC-8CCC-{:012X}", n)); }

DailyTrigger daily(std::string_view start) {
  return DailyTrigger(boundary(start), std::nullopt, std::nullopt, 1, {});
}

class TaskManagerTest : public tasks_tests::TaskEngineFixture {
 protected:
  void SetUp() override {
    TaskEngineFixture::SetUp();
    serveCommandItem(tasks_tests::kShellScriptCommand, "ShellScriptCommand");
    serveCommandItem(tasks_tests::kUnknownCommand, "UnknownCommand");
  }

  // A scheduled command whose script writes its tag into the runs file.
  RemoteScheduledClientCommandContract contract(
      const Uuid& id, std::vector<Trigger> triggers, const std::string& tag = "ran",
      const Uuid& command = tasks_tests::kShellScriptCommand) {
    // The script appends one line for each run, so the number of lines is the number of runs. The
    // tag goes to the shell unquoted: keep it to plain words with single spaces, or the line read
    // back will differ from it.
    return RemoteScheduledClientCommandContract(
        id, "Scheduled", command, std::move(triggers),
        {{"Script", "echo " + tag + " >>'" + runsFile().string() + "'"}});
  }
  std::expected<void, ScheduleUpdating::Error> update(
      const RemoteScheduledClientCommandContract& c) {
    // Hands over a copy, so a test can go on using its own contract, for instance in a later
    // processSchedule.
    return taskManager->updateSchedules(std::make_shared<RemoteScheduledClientCommandContract>(c));
  }

  fs::path runsFile() const { return root / "/runs"; }
  // A file that does not exist yet reads as no runs, because getline fails at once on a stream
  // that did not open.
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::ifstream in(runsFile());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Asks the manager instead of reading the file, so it also finds records the manager holds in
  // memory when the file cannot be written.
  std::optional<ScheduleRunInfo> record(const Uuid& id) {
    const auto records = taskManager->loadSchedules();
    const auto found = records.find(id);
    return found == records.end() ? std::nullopt : std::optional(found->second);
  }
  void writeRecords(const ScheduleRunRecords& records) {
    testing_support::writeFile(schedulesFile(), ScheduleRunFile::encode(records));
  }
  // Waits until the runs under way have finished and been recorded.
  bool settled(const std::function<bool()>& condition) { return eventually(condition, 20s); }

  // Only logon jobs are looked for among the launch agents; any other kind is taken to be a
  // daemon.
  fs::path jobFile(const Uuid& id, std::string_view kind) const {
    return root /
           (std::string(kind == "logon" ? "/Library/LaunchAgents" : "/Library/LaunchDaemons") +
            "/com.velmora.agent." + id.uuidString() + ".trigger." + std::string(kind) + ".plist");
  }
  // Matches on the id alone, so it is true for a boot job as well as a logon job of the contract.
  // Use jobFile to tell the two apart.
  bool loaded(const Uuid& id) {
    for (const auto& job : launchctl->loadedJobs())
      if (job.identity.label.find(id.uuidString()) != std::string::npos) return true;
    return false;
  }

  Instant now() const { return scheduleEnvironment.now(); }

  testing_support::LogCapture log;
};

}  // namespace

TEST_F(TaskManagerTest, ARegistrationTriggerRunsOnceAndRetriesOnlyUnresolvedCommands) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> failures;
    std::optional<std::pair<int, int>> retryAfter;  // seconds
  };
  // The earlier failures decide what happens. The two ranges amount to 60 seconds for each failure
  // plus 1 to 30 more: 60 + 1 to 60 + 30 after one, 120 + 1 to 120 + 30 after two.
  const std::vector<Case> cases{
      {"no record: at once", std::nullopt, std::nullopt},
      {"0 failures: never", 0, std::nullopt},
      {"1 failure: 61 to 90 s", 1, std::pair{61, 90}},
      {"2 failures: 121 to 150 s", 2, std::pair{121, 150}},
      {"3 failures: never", 3, std::nullopt},
  };
  ScheduleRunRecords records;
  std::vector<Uuid> ids;
  for (size_t i = 0; i < cases.size(); ++i) {
    ids.push_back(itemId(static_cast<int>(i) + 1));
    // The first case gets no entry at all, because never having run differs from having run with 0
    // failures: the one starts a run, the other does not.
    if (cases[i].failures) records[ids.back()] = {utc("2025-03-02 08:00:00"), *cases[i].failures};
  }
  // The records have to be in the file before the first update, which chooses between running,
  // waiting and doing nothing by them.
  writeRecords(records);
  for (size_t i = 0; i < cases.size(); ++i)
    ASSERT_TRUE(update(contract(ids[i], {RegistrationTrigger()}, cases[i].name)));

  // The script's line and the record come from separate steps of the run, so both are waited for
  // before either is checked.
  ASSERT_TRUE(settled([&] { return record(ids[0]) && runs().size() == 1; }));
  EXPECT_EQ(runs(), std::vector<std::string>{cases[0].name});
  // The run time is the fixture's start time, since this test never moves the clock.
  EXPECT_EQ(record(ids[0]), (ScheduleRunInfo{utc("2025-03-03 08:00:00"), 0}));
  ASSERT_TRUE(settled([&] { return !taskManager->taskTable().contains(ids[0].uuidString()); }));
  // The cases with 0 and 3 failures must have no entry, not an entry with a count of zero.
  EXPECT_EQ(taskManager->taskTable(), (std::map<std::string, std::size_t>{
                                          {ids[2].uuidString(), 1}, {ids[3].uuidString(), 1}}));
  const auto waiting = timedTasks->waiting();
  ASSERT_EQ(waiting.size(), 2u);
  // The waiting times come sorted and the two ranges do not overlap, so the first belongs to the
  // case with 1 failure and the second to the one with 2.
  for (size_t i = 0; i < 2; ++i) {
    const auto [from, to] = *cases[i + 2].retryAfter;
    EXPECT_GE(waiting[i], now() + std::chrono::seconds(from)) << cases[i + 2].name;
    EXPECT_LE(waiting[i], now() + std::chrono::seconds(to)) << cases[i + 2].name;
  }
  EXPECT_TRUE(log->contains("Scheduling Registration Trigger for task " + ids[0].uuidString() +
                            " - Scheduled."));
  EXPECT_TRUE(log->contains("Rescheduling Registration Trigger for task " + ids[3].uuidString() +
                            " - Scheduled, previous failures 2."));
}

TEST_F(TaskManagerTest, ACommandThatCannotBeResolvedIsTriedThreeTimesInAll) {
  const auto id = itemId(1);
  ASSERT_TRUE(update(contract(id, {RegistrationTrigger()}, "never", tasks_tests::kUnknownCommand)));
  // One step of 150 s reaches the longest retry wait, yet cannot fire two retries: the second is
  // due at least 61 + 121 = 182 s after the first failure. So each pass sees exactly one more
  // failure, and after the third nothing waits.
  for (std::int64_t failures = 1; failures <= 3; ++failures) {
    ASSERT_TRUE(settled([&] {
      const auto now = record(id);
      // The waiting count belongs to the condition: moving the clock before the retry has been
      // queued would leave it unfired for that pass.
      return now && now->failures == failures &&
             timedTasks->waiting().size() == (failures < 3 ? 1u : 0u);
    })) << failures;
    timedTasks->advance(150s);
  }
  EXPECT_TRUE(taskManager->taskTable().empty());
  EXPECT_TRUE(log->contains("Error resolving command for " +
                            tasks_tests::kUnknownCommand.uuidString() + ": "));
}

TEST_F(TaskManagerTest, OfTwoDailyTimesTheLaterOneRunsAndTheNextFollowsItsRecord) {
  const auto id = itemId(1);
  ASSERT_TRUE(
      update(contract(id, {daily("2025-03-03 09:00:00"), daily("2025-03-03 17:00:00")}, "daily")));
  // Two triggers leave a single waiting run. At 08:00 both 09:00 and 17:00 lie ahead, and the
  // later one is taken.
  EXPECT_EQ(timedTasks->waiting(), std::vector<Instant>{utc("2025-03-03 17:00:00")});
  EXPECT_TRUE(log->contains("Task Scheduled is next scheduled to run at 2025-03-03 17:00:00"));

  timedTasks->advanceTo(utc("2025-03-03 17:00:00"));
  // The next run is queued only once this one is over, so the waiting list and the record are
  // polled together.
  ASSERT_TRUE(settled([&] { return timedTasks->waiting().size() == 1 && record(id); }));
  EXPECT_EQ(runs(), std::vector<std::string>{"daily"});
  EXPECT_EQ(record(id), (ScheduleRunInfo{utc("2025-03-03 17:00:00"), 0}));
  // The run recorded at 17:00 on the 3rd leads to 17:00 on the 4th; the 09:00 trigger does not
  // bring it forward.
  EXPECT_EQ(timedTasks->waiting(), std::vector<Instant>{utc("2025-03-04 17:00:00")});
}

// Every handle stays under its id, so a reset reaches a run the control tool asked for as well
// as the periodic one.
TEST_F(TaskManagerTest, AResetCancelsEveryWaitingRunOfTheContract) {
  const auto id = itemId(1);
  const auto scheduled = contract(id, {daily("2025-03-03 17:00:00")});
  ASSERT_TRUE(update(scheduled));
  // A run one hour ahead, at 09:00, without recording. Its handle is filed under the same id
  // below, which makes two entries with the daily run.
  const auto asked = taskManager->processSchedule(id.uuidString(), scheduled, 3600, false);
  taskManager->addSchedule(id.uuidString(), asked);
  EXPECT_EQ(taskManager->taskTable().at(id.uuidString()), 2u);

  // The same id with no triggers cancels what waits and schedules nothing in its place.
  ASSERT_TRUE(update(contract(id, {})));
  EXPECT_TRUE(taskManager->taskTable().empty());
  EXPECT_TRUE(asked->isCancelled());
  // Goes past both due times, 09:00 and 17:00 on the 3rd, so either run would have fired had its
  // cancel been missed.
  timedTasks->advanceTo(utc("2025-03-04 18:00:00"));
  // Checked before the runs file, which could still be empty while a started script had yet to
  // write its line.
  EXPECT_TRUE(taskManager->taskTable().empty()) << "no run started";
  EXPECT_TRUE(runs().empty());
  EXPECT_FALSE(record(id));
}

TEST_F(TaskManagerTest, ARunAskedForWhileAPeriodicOneWaitsLeavesItWaiting) {
  const auto id = itemId(1);
  const auto scheduled = contract(id, {daily("2025-03-03 17:00:00")});
  ASSERT_TRUE(update(scheduled));
  // With no delay the task is due at once, so it fires inside this call, on the test's thread,
  // while the daily one stays queued.
  taskManager->processSchedule(id.uuidString(), scheduled, 0, false);
  ASSERT_TRUE(settled([&] { return runs().size() == 1; }));
  // The count must come back to 1: the finished run removes its own handle and not the daily one.
  // If the id were gone altogether, at() would throw.
  ASSERT_TRUE(settled([&] { return taskManager->taskTable().at(id.uuidString()) == 1; }));
  EXPECT_FALSE(record(id)) << "a run without recording leaves no record";

  // The daily run still fires at its time and, unlike the one asked for, leaves a record.
  timedTasks->advanceTo(utc("2025-03-03 17:00:00"));
  ASSERT_TRUE(settled([&] { return runs().size() == 2 && record(id); }));
}

TEST_F(TaskManagerTest, ABootJobLoadsWhenItsStartComesAndALogonJobGoesAtItsEnd) {
  const auto boot = itemId(1);
  // The start is two hours ahead of the clock, so no job file is written yet. A task under the id
  // with ".premature" added waits for the start instead.
  ASSERT_TRUE(update(contract(
      boot, {BootTrigger(boundary("2025-03-03 10:00:00"), std::nullopt, std::nullopt, {})})));
  EXPECT_FALSE(fs::exists(jobFile(boot, "boot")));
  EXPECT_TRUE(taskManager->taskTable().contains(boot.uuidString() + ".premature"));

  const auto logon = itemId(2);
  // This one began the day before and ends in an hour, so it loads at once, and a task under the
  // id with ".expiration" added waits to remove it.
  ASSERT_TRUE(update(contract(
      logon, {LogonTrigger(boundary("2025-03-02 08:00:00"), boundary("2025-03-03 09:00:00"),
                           std::nullopt, std::nullopt, {})})));
  EXPECT_TRUE(loaded(logon));
  EXPECT_TRUE(taskManager->taskTable().contains(logon.uuidString() + ".expiration"));

  // Its end holds to the second; a second later the job goes.
  timedTasks->advanceTo(utc("2025-03-03 09:00:00"));
  EXPECT_TRUE(loaded(logon));
  timedTasks->advanceTo(utc("2025-03-03 09:00:01"));
  // Polled because the removal need not be over when the clock has moved; the job is checked once
  // its file has gone.
  ASSERT_TRUE(settled([&] { return !fs::exists(jobFile(logon, "logon")); }));
  EXPECT_FALSE(loaded(logon));
  timedTasks->advanceTo(utc("2025-03-03 10:00:00"));
  ASSERT_TRUE(settled([&] { return loaded(boot); }));
  EXPECT_TRUE(fs::exists(jobFile(boot, "boot")));
  // Both helper tasks have done their work, so neither suffixed key may be left behind.
  ASSERT_TRUE(settled([&] { return taskManager->taskTable().empty(); }));
}

TEST_F(TaskManagerTest, ALogonJobThatCannotLoadStopsTheUpdateBeforeTheBootJob) {
  // The manager is replaced before the update, so that loading any job fails.
  taskManager = makeTaskManager(std::make_shared<platform::NoServiceManagerLaunchctl>());
  const auto id = itemId(1);
  const auto since = boundary("2025-03-02 08:00:00");
  // The boot trigger is listed first, yet it is the logon file that exists afterwards: the kinds
  // are handled in a set order, whatever their place in the contract.
  const auto updated =
      update(contract(id, {BootTrigger(since, std::nullopt, std::nullopt, {}),
                           LogonTrigger(since, std::nullopt, std::nullopt, std::nullopt, {})}));
  ASSERT_FALSE(updated);
  EXPECT_NE(updated.error().description.find("No service manager runs on this machine"),
            std::string::npos);
  // The job file is written before the load is tried and stays when the load fails.
  EXPECT_TRUE(fs::exists(jobFile(id, "logon")));
  EXPECT_FALSE(fs::exists(jobFile(id, "boot")));
}

// The run records are read whole or not at all: an unreadable file counts as no records, and one
// that cannot be written leaves this process's records in memory.
TEST_F(TaskManagerTest, AnUnreadableRecordFileReadsAsNeverRunAndIsReplacedWhole) {
  testing_support::writeFile(schedulesFile(), "{not json");
  const auto id = itemId(1);
  ASSERT_TRUE(update(contract(id, {RegistrationTrigger()})));
  // Until the run is recorded the file still holds the broken text, which decode turns down, so
  // the condition stays false instead of failing the test.
  ASSERT_TRUE(settled([&] {
    const auto text = platform::readWholeFile(schedulesFile());
    return text && ScheduleRunFile::decode(*text) && ScheduleRunFile::decode(*text)->size() == 1;
  }));
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_TRUE(log->contains("Error deserializing schedules: "));
  struct stat info {};
  ASSERT_EQ(::stat(schedulesFile().c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permission and special bits, so this asks for
  // reading and writing by the owner and nothing else.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(TaskManagerTest, ARecordFileThatCannotBeWrittenRunsARegistrationCommandOnce) {
  // A directory in the file's place makes writing fail even for root, whom permission bits would
  // not stop.
  fs::create_directories(schedulesFile());
  const auto id = itemId(1);
  const auto scheduled = contract(id, {RegistrationTrigger()});
  ASSERT_TRUE(update(scheduled));
  ASSERT_TRUE(settled([&] { return log->contains("Unable to record run for Scheduled: "); }));
  ASSERT_TRUE(settled([&] { return taskManager->taskTable().empty(); }));
  // The second update finds the first run's record in memory, with 0 failures, and so starts
  // nothing. Without that record the command would run again at each update.
  ASSERT_TRUE(update(scheduled));
  EXPECT_TRUE(taskManager->taskTable().empty()) << "no run started";
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_EQ(record(id)->failures, 0);
}

// A thousand recorded runs, of as many schedules so that none resets another's, each rewrite a
// record longer than the last: a reader looping meanwhile reads whole files only.
TEST_F(TaskManagerTest, AReaderNeverSeesAPartlyWrittenRecordFile) {
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const auto text = platform::readWholeFile(schedulesFile());
      // Before the first record there is no file to read; that is not a torn read and is not
      // counted.
      if (!text) {
        std::this_thread::yield();
        continue;
      }
      // Failures are only counted here and checked on the test's thread after the join.
      ++reads;
      if (!ScheduleRunFile::decode(*text)) ++torn;
    }
  });
  constexpr int kRuns = 1000;
  for (int i = 1; i <= kRuns; ++i) {
    const auto id = itemId(i);
    // The command cannot be resolved, so a run ends without starting a shell but still leaves a
    // record, which keeps a thousand of them affordable.
    taskManager->processSchedule(id.uuidString(),
                                 contract(id, {}, "", tasks_tests::kUnknownCommand), 0, true);
  }
  // Each record is synced to disk before it replaces the last: a while under load.
  const bool finished =
      eventually([&] { return taskManager->loadSchedules().size() == kRuns; }, 300s);
  // The reader is stopped and joined before the result is asserted: a failed ASSERT returns from
  // the test, and destroying a thread that is still joinable ends the whole program.
  done = true;
  reader.join();
  ASSERT_TRUE(finished) << taskManager->loadSchedules().size();
  // Without at least one read, the check for torn reads would pass without having tested anything.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0);
  // The count above came from the manager, which may answer from memory, so the file itself is
  // read as well.
  const auto text = platform::readWholeFile(schedulesFile());
  ASSERT_TRUE(text);
  EXPECT_EQ(ScheduleRunFile::decode(*text)->size(), static_cast<std::size_t>(kRuns));
}

// A next run too far off for the timers waits at their longest instead of running at once.
TEST_F(TaskManagerTest, ARunTooFarOffWaitsInsteadOfRunningAtOnce) {
  const auto id = itemId(1);
  ASSERT_TRUE(update(contract(
      id, {OnceTrigger(boundary("3025-03-03 08:00:00"), std::nullopt, std::nullopt, {})})));
  // A thousand years is about 3.2e19 nanoseconds, past the signed 64-bit limit of about 9.2e18.
  // Uncapped, such a delay could wrap round into the past and fire at once.
  ASSERT_EQ(timedTasks->waiting().size(), 1u);
  EXPECT_GT(timedTasks->waiting().front(), utc("2124-01-01 00:00:00"));

  // The same rule on the real timers, since the part above ran on the test's own.
  asio::io_context context;
  const auto timers = TimedTasks::onExecutor(context.get_executor());
  bool farRan = false;
  bool nowRan = false;
  const auto far = timers->start(1e12, [&] { farRan = true; });
  const auto soon = timers->start(0, [&] { nowRan = true; });
  while (!nowRan) context.run_one();
  // Runs whatever else is ready without blocking, so a far timer that had wrapped round would show
  // itself here.
  context.poll();
  EXPECT_FALSE(farRan);
  // Needed for run() to return: it blocks while a timer is outstanding. The cancelled task must
  // not run its operation either.
  far->cancel();
  context.run();
  EXPECT_FALSE(farRan);
  EXPECT_TRUE(runs().empty());
}
