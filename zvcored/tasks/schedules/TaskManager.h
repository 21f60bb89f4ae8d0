#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/contracts/policies/RemoteScheduledClientCommandContract.h"
#include "base/triggers/ScheduleEnvironment.h"
#include "platform/launchd/Launchctl.h"
#include "platform/log/Logger.h"
#include "zvcored/clientitems/ScheduleUpdating.h"
#include "zvcored/tasks/commands/CommandFactory.h"
#include "zvcored/tasks/schedules/LaunchdScheduler.h"
#include "zvcored/tasks/schedules/ScheduleRunInfo.h"
#include "zvcored/tasks/schedules/TimedTasks.h"

namespace zv::tasks {

// Runs the server's scheduled commands at their trigger times. Once, daily and weekly triggers
// are timed here (the latest of their next run times wins); a registration trigger runs the
// command when its contract is first seen and retries a command that could not be resolved,
// twice, a minute and more apart; boot and logon triggers become launchd jobs that call the
// control tool back; boundaries of those three that lie ahead re-evaluate the contract when
// they come. Every recorded run leaves its time and failure count in "schedules.json".
//
// The manager's state lives on its strand; commands run on the run executor, so a long command
// holds up neither the manager nor another schedule. Records this process made are kept in
// memory as well, so a run-record file that cannot be written never makes a command run again.
class TaskManager final : public ScheduleUpdating,
                          public std::enable_shared_from_this<TaskManager> {
 public:
  struct Dependencies {
    std::shared_ptr<const CommandFactory> commandFactory;
    std::shared_ptr<platform::Launchctl> launchctl;
    std::shared_ptr<TimedTasks> timedTasks;
    // The clock, the time zone and the random source; the system's by default.
    const ScheduleEnvironment* environment = &ScheduleEnvironment::system();
    // "schedules.json" in the agent directory, as a real path.
    std::filesystem::path schedulesFile;
    // Where commands run.
    asio::any_io_executor runs;
  };

  static constexpr std::int64_t kMaxScheduleRetries = 3;
  static constexpr std::string_view kSchedulesFileName = "schedules.json";

  // The manager serialises its state on a strand of `executor`.
  static std::shared_ptr<TaskManager> make(Dependencies dependencies,
                                           asio::any_io_executor executor);

  // Brings the contract's timed tasks and launchd jobs in line with its triggers, its run record
  // and the time; fails when a launchd job cannot be installed (the later steps are skipped).
  std::expected<void, Error> updateSchedules(
      std::shared_ptr<const RemoteScheduledClientCommandContract> contract) override;

  // Starts the contract's command after the delay (in seconds) under the task id, recording
  // the run and re-evaluating the contract afterwards when `record` is set. The handle is in
  // the task table already.
  std::shared_ptr<TimedTask> processSchedule(const std::string& taskId,
                                             const RemoteScheduledClientCommandContract& contract,
                                             double seconds, bool record);
  // Keeps a timed task under the id, beside those already there; a handle is kept once.
  void addSchedule(const std::string& taskId, std::shared_ptr<TimedTask> task);

  // The run records: the file's, with this process's own over them.
  ScheduleRunRecords loadSchedules();
  // The task ids the table holds, each with the number of its timed tasks.
  std::map<std::string, std::size_t> taskTable();

 private:
  TaskManager(Dependencies dependencies, asio::any_io_executor executor);

  template <typename Work>
  auto onStrand(Work work) -> decltype(work());

  std::expected<void, Error> update(const RemoteScheduledClientCommandContract& contract);
  void reset(const RemoteScheduledClientCommandContract& contract);
  std::shared_ptr<TimedTask> startRun(const std::string& taskId,
                                      const RemoteScheduledClientCommandContract& contract,
                                      double seconds, bool record);
  void startReevaluation(const std::string& taskId,
                         const RemoteScheduledClientCommandContract& contract, double seconds);
  void run(const std::string& taskId, const RemoteScheduledClientCommandContract& contract,
           const std::shared_ptr<TimedTask>& task, bool record);
  void finishRun(const std::string& taskId, const RemoteScheduledClientCommandContract& contract,
                 const std::shared_ptr<TimedTask>& task, bool record, bool failure);
  void add(const std::string& taskId, std::shared_ptr<TimedTask> task);
  void remove(const std::string& taskId, const std::shared_ptr<TimedTask>& task);
  void recordRun(const RemoteScheduledClientCommandContract& contract, bool failure);
  ScheduleRunRecords readRecords() const;
  std::string tableText() const;
  double secondsUntil(Instant instant) const;

  platform::Logger logger_;
  Dependencies dependencies_;
  asio::strand<asio::any_io_executor> strand_;
  LaunchdScheduler ls_;
  std::map<std::string, std::vector<std::shared_ptr<TimedTask>>> tasks_;
  ScheduleRunRecords ownRecords_;
};

}  // namespace zv::tasks
