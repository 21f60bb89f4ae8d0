#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/contracts/model/JsonDecoding.h"
#include "zvcored/tasks/records/ParameterValue.h"
#include "zvcored/tasks/records/PendingTaskExecutionInstance.h"
#include "zvcored/tasks/records/RemoteTaskInstanceState.h"

namespace zv::tasks {

// The agent's report on one task instance.
struct TaskExecutionInstanceStatus {
  Uuid instanceId;
  Uuid commandId;
  std::optional<std::vector<ParameterValue>> outputValues;  // never filled by the agent
  std::int64_t instanceState = 0;                           // a RemoteTaskInstanceState's raw value
  std::optional<std::string> completionTime;
  std::optional<std::string> exceptionMessage;

  // The agent data-contract namespace followed by ":TaskExecutionInstanceStatus".
  static const std::string& typeNamespace();

  // "About to run": state 1, no completion time, no message.
  static TaskExecutionInstanceStatus executing(const PendingTaskExecutionInstance& instance);
  // A final state (2, or 4 with the reason) completed at the given time.
  static TaskExecutionInstanceStatus finished(const PendingTaskExecutionInstance& instance,
                                              RemoteTaskInstanceState state,
                                              std::chrono::system_clock::time_point completedAt,
                                              std::optional<std::string> exceptionMessage = {});
  // A point in time as "CompletionTime" writes it: UTC, whole seconds, "2024-05-01T08:30:00Z".
  static std::string completionTimeText(std::chrono::system_clock::time_point time);

  // "$type", "InstanceId", "CommandId", "OutputValues", "InstanceState", "CompletionTime",
  // "ExceptionMessage"; the optional keys are left out when absent, never written as null.
  nlohmann::ordered_json toJson() const;
  // "InstanceId", "CommandId" and "InstanceState" are required.
  static std::expected<TaskExecutionInstanceStatus, JsonDecodingError> fromJson(
      const nlohmann::json& json);

  std::string description() const;

  friend bool operator==(const TaskExecutionInstanceStatus&,
                         const TaskExecutionInstanceStatus&) = default;
};

}  // namespace zv::tasks
