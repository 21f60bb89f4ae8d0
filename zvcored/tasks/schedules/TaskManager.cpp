/*
 * Keeps the timers and launchd jobs that a contract's triggers call for, and runs its command when
 * a timer ends. An update drops the contract's old timers, works out new ones from the triggers
 * and the last run record, and installs boot and logon jobs. A timer that ends posts the run to a
 * separate executor. The outcome comes back to the strand, where the handle leaves the table and,
 * for a recorded run, the record is written and the contract updated again, which may start the
 * next timer. The task table and this process's own records are touched on the strand only.
 */
#include "zvcored/tasks/schedules/TaskManager.h"

#include <asio/post.hpp>
#include <atomic>
#include <future>

#include "base/config/names/Constants.h"
#include "platform/files/AtomicFile.h"

namespace zv::tasks {
namespace {

// Appended to the item id, so the two re-evaluation timers have table entries of their own beside
// the runs under the plain id. reset() has to go through both suffixes, or an old boundary timer
// would outlive an update.
constexpr std::string_view kPremature = ".premature";
constexpr std::string_view kExpiration = ".expiration";
constexpr std::uintmax_t kMaxSchedulesFileBytes = 16 << 20;
// The registration retry's random part: 1 to 30 s, in microseconds.
constexpr std::uint64_t kRetrySpreadMicroseconds = 29'000'000;

// A timed task as the table holds it. It exists before its timer starts, so a run always knows
// its own handle; the timer is set and cancelled on the strand only.
class ManagedTask final : public TimedTask {
 public:
  // The flag matters once the timer has fired: the run may already be queued on another executor,
  // where only isCancelled() can still stop it. It is atomic because run() reads it off the
  // strand.
  void cancel() override {
    cancelled_ = true;
    if (timer) timer->cancel();
  }
  bool isCancelled() const override { return cancelled_; }

  std::shared_ptr<TimedTask> timer;

 private:
  std::atomic<bool> cancelled_{false};
};

// The kinds whose next time is computed here and given to a timer. update() leaves the others out
// of that step and looks at their start and end boundaries instead.
bool isPeriodic(const Trigger& trigger) {
  return std::holds_alternative<OnceTrigger>(trigger) ||
         std::holds_alternative<DailyTrigger>(trigger) ||
         std::holds_alternative<WeeklyTrigger>(trigger);
}

// The requires test is made for each alternative at compile time, so a kind without a matching
// resolveNext gives no time instead of breaking the build.
std::optional<Instant> resolveNext(const Trigger& trigger, std::optional<Instant> lastRun,
                                   const ScheduleEnvironment& environment) {
  return std::visit(
      [&](const auto& kind) -> std::optional<Instant> {
        if constexpr (requires { kind.resolveNext(lastRun, environment); })
          return kind.resolveNext(lastRun, environment);
        else
          return std::nullopt;
      },
      trigger);
}

// The result points into the vector and is good only as long as that stays unchanged. Later
// triggers of the same kind are not looked at.
template <typename Kind>
const Kind* firstOf(const std::vector<Trigger>& triggers) {
  for (const auto& trigger : triggers)
    if (const auto* kind = std::get_if<Kind>(&trigger)) return kind;
  return nullptr;
}

template <typename Kind>
bool anyWithinBounds(const std::vector<Trigger>& triggers, const ScheduleEnvironment& environment) {
  for (const auto& trigger : triggers)
    if (const auto* kind = std::get_if<Kind>(&trigger); kind && kind->isWithinBounds(environment))
      return true;
  return false;
}

std::string timesText(const std::vector<Instant>& times) {
  std::string text = "[";
  for (const auto& time : times) text += (text.size() > 1 ? ", " : "") + Calendar::describe(time);
  return text + "]";
}

}  // namespace

// run() and the timer callbacks use shared_from_this and weak_from_this, so the manager has to be
// owned by a shared_ptr. The constructor is private, which rules out make_shared.
std::shared_ptr<TaskManager> TaskManager::make(Dependencies dependencies,
                                               asio::any_io_executor executor) {
  return std::shared_ptr<TaskManager>(
      new TaskManager(std::move(dependencies), std::move(executor)));
}

// Members are initialised in the order of their declaration, so dependencies_ must stay declared
// before ls_, which is built from its launchctl.
TaskManager::TaskManager(Dependencies dependencies, asio::any_io_executor executor)
    : logger_(std::string(Constants::ZVCore::bundleID), "taskmanager"),
      dependencies_(std::move(dependencies)),
      strand_(asio::make_strand(std::move(executor))),
      ls_(dependencies_.launchctl) {}

// Runs the work on the strand and blocks until its result is there, so the work may capture the
// caller's variables by reference. A caller already on the strand runs it directly, since waiting
// there for posted work would never end. Any other caller needs an executor thread free to run the
// strand.
template <typename Work>
auto TaskManager::onStrand(Work work) -> decltype(work()) {
  if (strand_.running_in_this_thread()) return work();
  std::packaged_task<decltype(work())()> task(std::move(work));
  auto result = task.get_future();
  asio::post(strand_, [&task] { task(); });
  return result.get();
}

std::expected<void, ScheduleUpdating::Error> TaskManager::updateSchedules(
    std::shared_ptr<const RemoteScheduledClientCommandContract> contract) {
  return onStrand([&] { return update(*contract); });
}

std::shared_ptr<TimedTask> TaskManager::processSchedule(
    const std::string& taskId, const RemoteScheduledClientCommandContract& contract, double seconds,
    bool record) {
  return onStrand([&] { return startRun(taskId, contract, seconds, record); });
}

void TaskManager::addSchedule(const std::string& taskId, std::shared_ptr<TimedTask> task) {
  onStrand([&] { add(taskId, std::move(task)); });
}

ScheduleRunRecords TaskManager::loadSchedules() {
  return onStrand([&] { return readRecords(); });
}

std::map<std::string, std::size_t> TaskManager::taskTable() {
  return onStrand([&] {
    std::map<std::string, std::size_t> table;
    for (const auto& [id, entries] : tasks_) table.emplace(id, entries.size());
    return table;
  });
}

std::expected<void, ScheduleUpdating::Error> TaskManager::update(
    const RemoteScheduledClientCommandContract& contract) {
  const auto& environment = *dependencies_.environment;
  const auto id = contract.itemId().uuidString();
  const auto records = readRecords();
  const auto found = records.find(contract.itemId());
  const auto* record = found == records.end() ? nullptr : &found->second;
  if (record)
    logger_.info("{} was last run at {}, failures {}", contract.name(),
                 Calendar::describe(record->lastRun), record->failures);
  else
    logger_.info("{} has not yet been run", contract.name());

  // Old timers go before new ones start; otherwise each update would add one more run under the
  // same id.
  reset(contract);
  const auto& triggers = contract.triggers();

  // The latest next run of the periodic triggers, not the earliest.
  if (std::ranges::any_of(triggers, isPeriodic)) {
    std::vector<Instant> times;
    for (const auto& trigger : triggers) {
      if (!isPeriodic(trigger)) continue;
      const auto lastRun = record ? std::optional(record->lastRun) : std::nullopt;
      if (const auto next = resolveNext(trigger, lastRun, environment)) times.push_back(*next);
    }
    logger_.debug("Resolved NRTs for {} = {}", contract.name(), timesText(times));
    if (!times.empty()) {
      // One timer serves all periodic triggers: with next runs at 08:00 and 17:00 only 17:00 is
      // timed. The list must not be empty here, as max_element would then return the end iterator.
      const auto latest = *std::ranges::max_element(times);
      logger_.info("Task {} is next scheduled to run at {}.", contract.name(),
                   Calendar::describe(latest));
      startRun(id, contract, secondsUntil(latest), true);
    }
  }

  if (firstOf<RegistrationTrigger>(triggers)) {
    // Without a record the command has not run yet, so it starts at once. The record written after
    // that run keeps the next update from starting it again.
    if (!record) {
      logger_.info("Scheduling Registration Trigger for task {} - {}.", id, contract.name());
      startRun(id, contract, 0, true);
    } else if (record->failures >= 1 && record->failures < kMaxScheduleRetries) {
      // Failure counts 1 and 2 are retried and 3 ends the retries. A count of 0 means the last
      // run's command was resolved, so the registration trigger is done even if the command itself
      // then failed.
      logger_.info("Rescheduling Registration Trigger for task {} - {}, previous failures {}.", id,
                   contract.name(), record->failures);
      // With 2 failures and a random draw of 14,000,000 the spread is 1 + 14 = 15 s, and the delay
      // 2 * 60 + 15 = 135 s.
      const double spread =
          1.0 + static_cast<double>(environment.randomUpTo(kRetrySpreadMicroseconds)) / 1e6;
      startRun(id, contract, static_cast<double>(record->failures) * 60.0 + spread, true);
    }
  }

  if (const auto* logon = firstOf<LogonTrigger>(triggers);
      logon && logon->isWithinBounds(environment)) {
    logger_.info("Scheduling logon trigger for task {}.", contract.name());
    if (auto scheduled = ls_.scheduleLaunchdTrigger(id, *logon, "logon"); !scheduled)
      return std::unexpected(Error{scheduled.error()});
  }
  if (const auto* boot = firstOf<BootTrigger>(triggers);
      boot && boot->isWithinBounds(environment)) {
    logger_.info("Scheduling boot trigger for task {}.", contract.name());
    if (auto scheduled = ls_.scheduleLaunchdTrigger(id, *boot, "boot"); !scheduled)
      return std::unexpected(Error{scheduled.error()});
  }

  // Boundaries ahead of the event-driven triggers re-evaluate the contract when they come.
  const auto calendar = environment.calendar();
  // Boundaries are calendar components, so the current time is brought into the same form, in
  // whole seconds, before they are compared.
  const auto now = calendar.components(std::chrono::floor<std::chrono::seconds>(environment.now()));
  // Takes the first boundary ahead in trigger order, which need not be the earliest. One timer is
  // enough for each kind of boundary, because the update it causes searches again and finds the
  // next one.
  const auto firstAhead = [&](auto boundary) -> std::optional<Instant> {
    for (const auto& trigger : triggers) {
      if (isPeriodic(trigger)) continue;
      const auto& value = boundary(triggerBase(trigger));
      if (value && calendar.isAfter(*value, now)) return calendar.instant(*value);
    }
    return std::nullopt;
  };
  if (const auto start = firstAhead([](const TriggerBase& base) { return base.start; }))
    startReevaluation(id + std::string(kPremature), contract, secondsUntil(*start));
  // Boundaries hold to the second, the end included: the trigger is out of bounds a second on.
  if (const auto end = firstAhead([](const TriggerBase& base) { return base.end; }))
    startReevaluation(id + std::string(kExpiration), contract, secondsUntil(*end) + 1);
  return {};
}

void TaskManager::reset(const RemoteScheduledClientCommandContract& contract) {
  const auto id = contract.itemId().uuidString();
  for (const auto& taskId : {id, id + std::string(kPremature), id + std::string(kExpiration)}) {
    const auto found = tasks_.find(taskId);
    if (found == tasks_.end()) continue;
    // Taking a handle out of the table does not stop it, since the timer callback holds its own
    // pointer. It has to be cancelled first.
    for (const auto& task : found->second) task->cancel();
    remove(taskId, nullptr);
  }
  const auto& environment = *dependencies_.environment;
  // Jobs are removed only when no trigger of the kind is within its bounds. A job that is still
  // wanted stays in place, and update() rewrites it.
  if (!anyWithinBounds<LogonTrigger>(contract.triggers(), environment))
    ls_.clearLaunchdSchedules(id, "logon");
  if (!anyWithinBounds<BootTrigger>(contract.triggers(), environment))
    ls_.clearLaunchdSchedules(id, "boot");
}

// Starts the timer and puts the handle in the table. The contract is copied because the caller's
// reference may be gone when the timer ends. The callback holds the manager weakly, so a waiting
// timer does not keep it alive; from the post on, the run holds it strongly.
std::shared_ptr<TimedTask> TaskManager::startRun(
    const std::string& taskId, const RemoteScheduledClientCommandContract& contract, double seconds,
    bool record) {
  auto task = std::make_shared<ManagedTask>();
  auto captured = std::make_shared<const RemoteScheduledClientCommandContract>(contract);
  task->timer = dependencies_.timedTasks->start(
      seconds, [weak = weak_from_this(), task, taskId, captured, record] {
        const auto self = weak.lock();
        if (!self) return;
        asio::post(self->dependencies_.runs, [self, task, taskId, captured, record] {
          self->run(taskId, *captured, task, record);
        });
      });
  add(taskId, task);
  return task;
}

// Works like startRun(), except that the callback goes to the strand and updates the contract
// instead of running its command. No handle removal is needed afterwards, as the update's reset()
// clears this id too.
void TaskManager::startReevaluation(const std::string& taskId,
                                    const RemoteScheduledClientCommandContract& contract,
                                    double seconds) {
  auto task = std::make_shared<ManagedTask>();
  auto captured = std::make_shared<const RemoteScheduledClientCommandContract>(contract);
  task->timer =
      dependencies_.timedTasks->start(seconds, [weak = weak_from_this(), task, taskId, captured] {
        const auto self = weak.lock();
        if (!self) return;
        asio::post(self->strand_, [self, task, taskId, captured] {
          self->logger_.info("Task {} running for contract {} - {}", taskId,
                             captured->itemId().uuidString(), captured->name());
          // Another update may have cancelled this task between the end of its timer and its turn
          // on the strand. Going on would bring back the older contract's schedule.
          if (task->isCancelled()) return;
          if (auto updated = self->update(*captured); !updated)
            self->logger_.error("Unable to update the schedules of {}: {}", captured->name(),
                                updated.error().description);
        });
      });
  add(taskId, task);
}

// Off the strand: a command may take long.
void TaskManager::run(const std::string& taskId,
                      const RemoteScheduledClientCommandContract& contract,
                      const std::shared_ptr<TimedTask>& task, bool record) {
  // The last point at which a cancel has an effect. Once past it, the command runs to its end and
  // the run is still recorded if asked for.
  if (task->isCancelled()) return;
  const auto command = contract.clientCommandId().uuidString();
  logger_.info("Resolving command for {}...", command);
  std::optional<CommandFailure> failed;
  if (auto made = dependencies_.commandFactory->makeCommand(contract); !made) {
    failed = made.error();
  } else {
    logger_.info("Running command for {}...", command);
    if (auto ran = (*made)->run(contract.parameterValues(), contract.itemId()); !ran)
      failed = ran.error();
  }
  // Only a command that could not be resolved counts against a registration trigger.
  const bool unresolved = failed && failed->as<CommandFactoryError>() != nullptr;
  if (unresolved)
    logger_.error("Error resolving command for {}: {}", command, failed->description());
  else if (failed)
    logger_.error("Error running command for {}: {}", command, failed->description());
  logger_.info("Command has ended for {}...", command);
  // The table and the records belong to the strand, so the outcome is handed back there. The
  // contract is copied into the handler, which may run after this call has returned.
  asio::post(strand_, [self = shared_from_this(), taskId, contract, task, record, unresolved] {
    self->finishRun(taskId, contract, task, record, unresolved);
  });
}

void TaskManager::finishRun(const std::string& taskId,
                            const RemoteScheduledClientCommandContract& contract,
                            const std::shared_ptr<TimedTask>& task, bool record, bool failure) {
  // Only this run's handle is removed: an update made while the command ran may already have put
  // newer timers under the same id.
  remove(taskId, task);
  if (!record) return;
  // Recording has to come before the update, which reads the record. In the other order a
  // registration trigger would still find no record and start the command again at once.
  recordRun(contract, failure);
  if (auto updated = update(contract); !updated)
    logger_.error("Unable to update the schedules of {}: {}", contract.name(),
                  updated.error().description);
}

void TaskManager::add(const std::string& taskId, std::shared_ptr<TimedTask> task) {
  logger_.debug("Adding taskId {}; Prior task count = {}", taskId, tasks_.size());
  auto& entries = tasks_[taskId];
  // Handles are compared by pointer, so adding the same one twice keeps one entry, while different
  // timers can share an id.
  if (std::ranges::find(entries, task) == entries.end()) entries.push_back(std::move(task));
  logger_.debug("Added taskId {}; Post task count = {}", taskId, tasks_.size());
}

// Only the given task of the id goes, or, without one, all of them.
void TaskManager::remove(const std::string& taskId, const std::shared_ptr<TimedTask>& task) {
  logger_.debug("Preparing to remove taskId {}; Tasks ({}) before: {}", taskId, tasks_.size(),
                tableText());
  if (const auto found = tasks_.find(taskId); found != tasks_.end()) {
    if (task) std::erase(found->second, task);
    // An id without handles is dropped, so taskTable() never lists a count of 0 after a removal.
    if (!task || found->second.empty()) tasks_.erase(found);
  }
  logger_.debug("Tasks ({}) after: {}", tasks_.size(), tableText());
}

void TaskManager::recordRun(const RemoteScheduledClientCommandContract& contract, bool failure) {
  const auto& environment = *dependencies_.environment;
  auto records = readRecords();
  const auto now = std::chrono::floor<std::chrono::seconds>(environment.now());
  // An existing record is kept as it is, so its failure count can go on from there; a new one
  // starts at 0. An unresolved command thus takes 1 to 2, and any other outcome sets the count
  // back to 0.
  auto& record = records.try_emplace(contract.itemId(), ScheduleRunInfo{now, 0}).first->second;
  record.lastRun = now;
  record.failures = failure ? record.failures + 1 : 0;
  // Kept in memory before the write, so that the run still counts in readRecords() when the write
  // fails.
  ownRecords_.insert_or_assign(contract.itemId(), record);
  if (auto written = platform::writeFileAtomically(dependencies_.schedulesFile,
                                                   ScheduleRunFile::encode(records),
                                                   platform::AtomicWriteOptions::rootOwned(0600));
      !written)
    logger_.error("Unable to record run for {}: {}", contract.name(), written.error().message());
}

ScheduleRunRecords TaskManager::readRecords() const {
  ScheduleRunRecords records;
  const auto& file = dependencies_.schedulesFile;
  std::error_code error;
  // symlink_status does not follow links, so a dangling link counts as present and leads to a
  // logged read error. A file that is simply absent gives no records and no message.
  if (std::filesystem::exists(std::filesystem::symlink_status(file, error))) {
    const auto text =
        platform::readWholeFile(file, {.maxBytes = kMaxSchedulesFileBytes, .followLinks = false});
    auto decoded = text ? ScheduleRunFile::decode(*text)
                        : std::unexpected(file.string() + ": " + text.error().message());
    if (decoded)
      records = std::move(*decoded);
    else
      logger_.error("Error deserializing schedules: {}", decoded.error());
  }
  // This process's records replace those read from the file, which may be older if a write failed.
  for (const auto& [id, record] : ownRecords_) records.insert_or_assign(id, record);
  return records;
}

std::string TaskManager::tableText() const {
  std::string text = "[";
  for (const auto& [id, entries] : tasks_)
    text += (text.size() > 1 ? ", " : "") + id + " (" + std::to_string(entries.size()) + ")";
  return text + "]";
}

// Negative for an instant already past, which the timers treat as no delay, so an overdue run
// starts right away.
double TaskManager::secondsUntil(Instant instant) const {
  return std::chrono::duration<double>(instant - dependencies_.environment->now()).count();
}

}  // namespace zv::tasks
