#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/config/names/Constants.h"
#include "base/contracts/policies/RemoteScheduledClientCommandContract.h"
#include "platform/log/Logger.h"
#include "zvcored/clientitems/ScheduleUpdating.h"

namespace zv {

// STAND-IN for the task manager, until the task engine is built: the process-wide instance
// keeps its table of schedule runs but runs no command, and keeps the scheduled-command
// policies the policy cycle hands it but arms no trigger; it logs what it would do.
class StandInTaskManager final : public ScheduleUpdating {
 public:
  // A schedule run as the table holds it.
  struct ScheduleTask {
    std::string taskId;
    Uuid clientCommandId;
    std::chrono::duration<double> delay{0};
    bool record = false;
  };

  static std::shared_ptr<StandInTaskManager> shared() {
    static const auto instance = std::make_shared<StandInTaskManager>();
    return instance;
  }

  std::shared_ptr<const ScheduleTask> processSchedule(
      const std::string& taskId, const RemoteScheduledClientCommandContract& contract,
      std::chrono::duration<double> timeInterval, bool record) {
    logger_.info("Would run command {} for {} after {} s{}.",
                 contract.clientCommandId().uuidString(), taskId, timeInterval.count(),
                 record ? ", recording the run" : "");
    return std::make_shared<const ScheduleTask>(
        ScheduleTask{taskId, contract.clientCommandId(), timeInterval, record});
  }

  void addSchedule(const std::string& taskId, std::shared_ptr<const ScheduleTask> task) {
    std::lock_guard lock(mutex_);
    logger_.info("Adding taskId {}; Prior task count = {}", taskId, tasks_.size());
    tasks_[taskId] = std::move(task);
    logger_.info("Added taskId {}; Post task count = {}", taskId, tasks_.size());
  }

  std::expected<void, Error> updateSchedules(
      std::shared_ptr<const RemoteScheduledClientCommandContract> contract) override {
    logger_.info("Would arm the {} trigger(s) of scheduled policy {}.", contract->triggers().size(),
                 contract->itemId().uuidString());
    std::lock_guard lock(mutex_);
    // One entry per policy, as the task engine re-arms a policy it is handed again.
    std::erase_if(scheduled_,
                  [&](const auto& kept) { return kept->itemId() == contract->itemId(); });
    scheduled_.push_back(std::move(contract));
    return {};
  }

  // The policies handed over, each once, in the order of their latest hand-over.
  std::vector<std::shared_ptr<const RemoteScheduledClientCommandContract>> scheduledPolicies()
      const {
    std::lock_guard lock(mutex_);
    return scheduled_;
  }

 private:
  platform::Logger logger_{std::string(Constants::ZVCore::bundleID), "taskmanager"};
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const ScheduleTask>> tasks_;
  std::vector<std::shared_ptr<const RemoteScheduledClientCommandContract>> scheduled_;
};

}  // namespace zv
