#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/contracts/model/JsonDecoding.h"
#include "zvcored/tasks/records/CommandParameters.h"
#include "zvcored/tasks/records/ParameterValue.h"

namespace zv::tasks {

// One task instance that the server wants this agent to run: which command (the item id of
// the command's client item), with which input.
struct PendingTaskExecutionInstance {
  Uuid instanceId;  // this run of the task: how the agent tracks and reports it
  Uuid commandId;
  Uuid taskId;  // the task definition on the server; carried, never used
  std::vector<ParameterValue> input;

  // The agent data-contract namespace followed by ":PendingTaskExecutionInstance". "$type" is
  // written first and never read, whatever it holds.
  static const std::string& typeNamespace();

  // "$type", "InstanceId", "CommandId", "TaskId", "Input"; all but "$type" are required, and
  // "Input" may be empty.
  nlohmann::ordered_json toJson() const;
  static std::expected<PendingTaskExecutionInstance, JsonDecodingError> fromJson(
      const nlohmann::json& json);

  // The input by name, as the command receives it; a later parameter of a name replaces an
  // earlier one.
  CommandParameters inputDictionary() const;

  std::string description() const;

  friend bool operator==(const PendingTaskExecutionInstance&,
                         const PendingTaskExecutionInstance&) = default;
};

}  // namespace zv::tasks
