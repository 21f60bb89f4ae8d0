/*
 * Fetches the pending task instances from the server, runs the command behind each and posts the
 * outcomes. A poll passes through loadPendingTasks, a first report, startTasks and a second
 * report, which share the list pendingTasks_. That list has no lock: ticks reach it through the
 * strand, so a direct call of performTaskPolling must not overlap with a tick. An instance leaves
 * the list in remove or updateRetries, depending on whether its final status was delivered.
 */
#include "zvcored/tasks/polling/TaskPolling.h"

#include <algorithm>
#include <asio/post.hpp>

#include "base/config/names/Constants.h"
#include "base/config/settings/TimingSettings.h"
#include "platform/io/Utf8Boundary.h"

namespace zv::tasks {
namespace {

// These two texts are sent to the server as the message of a faulted status, and the tests compare
// them word for word.
constexpr std::string_view kNoXml = "Unable to access the xml.";
constexpr std::string_view kNoCommand = "Unable to create a command.";

// A task's parameters for the log: whole up to the limit, else cut there with a count of what
// was left out, so a huge script cannot flood the log.
std::string parametersForLog(const CommandParameters& parameters, std::size_t limit) {
  const auto text = parametersText(parameters);
  // The count below is taken from what was kept, not from the limit, so it stays right if the
  // prefix ends short of the limit. With 3000 bytes of text and 1024 kept, it says 1976.
  const auto kept = platform::utf8Prefix(text, limit);
  if (kept.size() == text.size()) return text;
  return std::string(kept) + "... (" + std::to_string(text.size() - kept.size()) +
         " more bytes left out)";
}

}  // namespace

// The default timer is built from strand_ and collaborators_, so both must stay declared before
// timer_ in the class: members are initialized in declaration order.
TaskPolling::TaskPolling(Collaborators collaborators, asio::any_io_executor executor,
                         std::unique_ptr<ManagerTimer> timer, Clock now)
    : logger_(std::string(Constants::ZVCore::bundleID), "taskpolling"),
      collaborators_(std::move(collaborators)),
      strand_(asio::make_strand(std::move(executor))),
      timer_(timer ? std::move(timer)
                   : ManagerTimer::repeating(
                         strand_,
                         effectiveInterval(collaborators_.configuration->taskPollingInterval()))),
      now_(std::move(now)) {}

std::shared_ptr<TaskPolling> TaskPolling::make(Collaborators collaborators,
                                               asio::any_io_executor executor,
                                               std::unique_ptr<ManagerTimer> timer, Clock now) {
  // The constructor is private, so std::make_shared could not reach it. The shared owner is needed
  // because start() calls shared_from_this().
  return std::shared_ptr<TaskPolling>(new TaskPolling(std::move(collaborators), std::move(executor),
                                                      std::move(timer), std::move(now)));
}

// The default timer and the re-arming in start() both take their interval from here, so the
// override holds for the two alike.
double TaskPolling::effectiveInterval(double derivedSeconds) {
  return TimingSettings::seconds(kIntervalSetting, std::chrono::duration<double>(derivedSeconds))
      .count();
}

void TaskPolling::start() {
  // The handlers below hold weak pointers because the poller owns the timer and the observation:
  // strong ones would form a cycle and keep it alive. Each posted step locks again, since the
  // poller may be gone by the time it runs.
  std::weak_ptr<TaskPolling> weak = shared_from_this();
  asio::post(strand_, [weak] {
    const auto self = weak.lock();
    if (!self) return;
    // Called with the configuration's lock held: it only hands the new interval to the strand.
    self->observer_ = self->collaborators_.configuration->observeTaskPollingInterval(
        [weak](double, double interval) {
          const auto poller = weak.lock();
          if (!poller) return;
          // The override is looked up inside the posted step, so that happens on the strand and
          // not under the configuration's lock.
          asio::post(poller->strand_, [weak, interval] {
            if (const auto current = weak.lock())
              current->timer_->setTimeInterval(effectiveInterval(interval));
          });
        });
    // The tick merely posts, so the poll runs on the strand whatever thread the timer fires on,
    // and a tick during a poll queues behind it.
    self->timer_->setEventHandler([weak] {
      const auto poller = weak.lock();
      if (!poller) return;
      asio::post(poller->strand_, [weak] {
        if (const auto current = weak.lock()) current->performTaskPolling();
      });
    });
    // Resumed last, so that no tick can come before the handler and the observer are in place.
    self->timer_->resume();
  });
}

void TaskPolling::performTaskPolling() {
  // Checked before anything else: without a platform id, instances already held are not run
  // either.
  if (!collaborators_.configuration->platformId()) {
    logger_.error("Tasks will not be polled because the agent is not registered");
    return;
  }
  logger_.info("Loading pending tasks from the server...");
  loadPendingTasks();
  // A failed listing does not end the poll. Instances held from earlier polls are still run, and
  // only an empty list stops here.
  if (pendingTasks_.empty()) return;

  std::vector<TaskExecutionInstanceStatus> executing;
  for (const auto& task : pendingTasks_)
    executing.push_back(TaskExecutionInstanceStatus::executing(task.instance));
  // The outcome is not looked at: if this post fails, the tasks run all the same and no retry is
  // counted.
  report(executing, true);

  logger_.info("Starting tasks...");
  const auto statuses = startTasks();
  logger_.info("Reporting task statuses...");
  report(statuses, false);
}

void TaskPolling::loadPendingTasks() {
  auto client = collaborators_.clientRequests();
  // A client that could not be made is turned into the same result type as a failed request, so
  // one branch below handles both.
  auto received = client ? (*client)->tasks()
                         : CoreClientRequesting::Result<std::vector<PendingTaskExecutionInstance>>(
                               std::unexpected(client.error()));
  if (!received) {
    logger_.error("Failed to get tasks: {}", received.error().description());
    return;
  }
  logger_.info("{} task(s) received", received->size());
  add(std::move(*received));
}

void TaskPolling::add(std::vector<PendingTaskExecutionInstance> instances) {
  for (auto& instance : instances) {
    // The search covers entries pushed earlier in this loop, so an id listed twice in one answer
    // is added once. An entry already held keeps its retry count and its waitingLogged mark.
    const bool held = std::ranges::any_of(pendingTasks_, [&](const PendingTask& task) {
      return task.instance.instanceId == instance.instanceId;
    });
    if (!held) pendingTasks_.push_back({std::move(instance), 0, false});
  }
}

std::vector<TaskExecutionInstanceStatus> TaskPolling::startTasks() {
  std::vector<TaskExecutionInstanceStatus> statuses;
  // Taken by reference because runTask sets waitingLogged on the held entry. Nothing called in
  // this loop may add to or erase from pendingTasks_.
  for (auto& task : pendingTasks_)
    if (auto status = runTask(task)) statuses.push_back(std::move(*status));
  return statuses;
}

// A returned status is final; nullopt means the instance stays held and is tried again at the next
// poll, without counting as a retry.
std::optional<TaskExecutionInstanceStatus> TaskPolling::runTask(PendingTask& task) {
  const auto& instance = task.instance;
  const auto faulted = [&](std::string message) {
    return TaskExecutionInstanceStatus::finished(instance, RemoteTaskInstanceState::faulted, now_(),
                                                 std::move(message));
  };
  if (!collaborators_.clientItems) return std::nullopt;
  // An item that cannot be had now may be had at the next poll: the instance waits for it, with
  // one line the first time so that a task that never runs does not go unseen.
  auto item = collaborators_.clientItems->getItem(instance.commandId);
  // Two cases share this branch: the lookup failed, or it succeeded and found no item. The log
  // line tells them apart.
  if (!item || !*item) {
    if (!task.waitingLogged)
      logger_.error("Task {} waits for its command item {}, which cannot be had: {}",
                    instance.instanceId.uuidString(), instance.commandId.uuidString(),
                    item ? std::string("the server has no such item") : item.error().description());
    task.waitingLogged = true;
    return std::nullopt;
  }
  // Unlike a missing item, an item without XML is final at once and is not waited for.
  if (!(*item)->xml) return faulted(std::string(kNoXml));
  auto command = collaborators_.commandFactory->makeCommand(*(*item)->xml);
  if (!command) return faulted(std::string(kNoCommand));

  const auto parameters = instance.inputDictionary();
  logger_.info("Running task: {} with parameters: {}", instance.instanceId.uuidString(),
               parametersForLog(parameters, kParameterTextLimit));
  const auto ran = (*command)->run(parameters, (*item)->itemId);
  if (!ran) {
    const auto reason = ran.error().description();
    logger_.error("Task {} failed to run: {}", instance.instanceId.uuidString(), reason);
    return faulted(reason);
  }
  // now_() is called after run has returned, so the status carries the time of completion.
  return TaskExecutionInstanceStatus::finished(instance, RemoteTaskInstanceState::closed, now_());
}

// The flag decides what the outcome does to the list: for final statuses, success removes the
// instances and failure counts a retry, while an executing report leaves the list as it is.
void TaskPolling::report(const std::vector<TaskExecutionInstanceStatus>& statuses, bool executing) {
  if (statuses.empty()) {
    logger_.info("No task statuses to report");
    return;
  }
  auto client = collaborators_.clientRequests();
  auto posted = client
                    ? (*client)->taskStatus(statuses)
                    : CoreClientRequesting::Result<EmptyResponse>(std::unexpected(client.error()));
  if (!posted) {
    logger_.error("Failed to post task statuses: {}", posted.error().description());
    if (!executing) updateRetries(statuses);
    return;
  }
  logger_.info("Task statuses sent");
  if (!executing) remove(statuses);
}

void TaskPolling::remove(const std::vector<TaskExecutionInstanceStatus>& finished) {
  // Matched by instance id, so instances that gave no status in this poll stay held.
  std::erase_if(pendingTasks_, [&](const PendingTask& task) {
    return std::ranges::any_of(finished, [&](const TaskExecutionInstanceStatus& status) {
      return status.instanceId == task.instance.instanceId;
    });
  });
}

void TaskPolling::updateRetries(const std::vector<TaskExecutionInstanceStatus>& failed) {
  for (const auto& status : failed) {
    const auto task = std::ranges::find_if(pendingTasks_, [&](const PendingTask& held) {
      return held.instance.instanceId == status.instanceId;
    });
    if (task == pendingTasks_.end()) continue;
    // Incremented before the comparison: failures one to four leave 1 to 4 and keep the task, the
    // fifth makes 5 and falls through to the erase.
    if (++task->retries < kRetryLimit) continue;
    logger_.error("Removing task instance {} because it exceeded the retry limit",
                  status.instanceId.uuidString());
    // Erasing is fine here because the loop walks the failed statuses and searches the list afresh
    // for each one.
    pendingTasks_.erase(task);
  }
}

}  // namespace zv::tasks
