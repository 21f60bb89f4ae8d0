#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/config/settings/AgentConfiguration.h"
#include "base/config/util/ObservableProperty.h"
#include "platform/log/Logger.h"
#include "zvcored/clientitems/ClientItemResolving.h"
#include "zvcored/core/ManagerTimer.h"
#include "zvcored/server/CoreClientRequesting.h"
#include "zvcored/tasks/commands/CommandFactory.h"
#include "zvcored/tasks/records/PendingTaskExecutionInstance.h"
#include "zvcored/tasks/records/TaskExecutionInstanceStatus.h"

namespace zv::tasks {

// Carries out the server's immediate tasks. At each tick of its timer one poll:
// - asks the server for the instances pending for this agent (not at all while the agent is
//   not registered) and adds the new ones to the instances it holds;
// - reports every instance it holds as executing (state 1);
// - runs each, one after another: the command its client item names (state 2 when the run
//   returns; 4 with a reason when the item has no XML, names no command or the run fails); an
//   instance whose client item cannot be had yields no status and is held for the next poll,
//   with one error line naming it and the item the first time;
// - posts the final statuses in one request. An instance leaves once its final status was
//   delivered; one whose delivery failed runs and is reported again at every poll, and is
//   dropped once delivery failed five times (the server's next listing makes it new again).
// Nothing is kept on disk. Polls run one at a time on the poller's strand, in tick order.
//
// The interval is the configuration's task polling interval (300 s unless the immediate-task
// polling setting lies within 30 to 86400 s), re-armed whenever the configuration derives it
// again, even to the same value; the timing setting "taskPollingInterval" overrides it. The
// first poll comes one interval after start().
class TaskPolling : public std::enable_shared_from_this<TaskPolling> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::string_view kIntervalSetting = "taskPollingInterval";
  static constexpr int kRetryLimit = 5;
  // How much of a task's parameters the "Running task" line shows.
  static constexpr std::size_t kParameterTextLimit = 1024;

  struct Collaborators {
    std::shared_ptr<AgentConfiguration> configuration;
    CoreClientRequestMaker clientRequests;
    std::shared_ptr<ClientItemResolving> clientItems;
    std::shared_ptr<const CommandFactory> commandFactory;
  };

  // Without a timer, a repeating timer on the poller's strand.
  static std::shared_ptr<TaskPolling> make(
      Collaborators collaborators, asio::any_io_executor executor,
      std::unique_ptr<ManagerTimer> timer = nullptr,
      Clock now = [] { return std::chrono::system_clock::now(); });

  TaskPolling(const TaskPolling&) = delete;
  TaskPolling& operator=(const TaskPolling&) = delete;

  // Observes the interval and arms the timer; returns at once.
  void start();
  // One poll, on the calling thread; the timer's ticks run it on the strand.
  void performTaskPolling();

  // The interval the timer runs at for a derived polling interval.
  static double effectiveInterval(double derivedSeconds);

 private:
  struct PendingTask {
    PendingTaskExecutionInstance instance;
    int retries = 0;
    // Its command item could not be had once already, which was logged.
    bool waitingLogged = false;
  };

  TaskPolling(Collaborators collaborators, asio::any_io_executor executor,
              std::unique_ptr<ManagerTimer> timer, Clock now);

  void loadPendingTasks();
  void add(std::vector<PendingTaskExecutionInstance> instances);
  std::vector<TaskExecutionInstanceStatus> startTasks();
  std::optional<TaskExecutionInstanceStatus> runTask(PendingTask& task);
  void report(const std::vector<TaskExecutionInstanceStatus>& statuses, bool executing);
  void remove(const std::vector<TaskExecutionInstanceStatus>& finished);
  void updateRetries(const std::vector<TaskExecutionInstanceStatus>& failed);

  platform::Logger logger_;
  Collaborators collaborators_;
  asio::strand<asio::any_io_executor> strand_;
  std::unique_ptr<ManagerTimer> timer_;
  Clock now_;
  PropertyObservation observer_;
  // In the order first received; one entry per instance id.
  std::vector<PendingTask> pendingTasks_;
};

}  // namespace zv::tasks
