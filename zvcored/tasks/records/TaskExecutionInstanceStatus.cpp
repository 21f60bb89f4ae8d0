/*
 * Builds, writes and reads the report on one task instance. executing and finished copy the two
 * ids from the pending instance and fill in the state; toJson then writes whichever optional
 * fields are set. fromJson reads those keys back, treats an absent and a null optional key alike,
 * and keeps the state as a raw number without a range check.
 */
#include "zvcored/tasks/records/TaskExecutionInstanceStatus.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/config/util/StringHelpers.h"
#include "base/contracts/DataContract.h"

namespace zv::tasks {
namespace {

// The outer result tells whether the key was acceptable, the inner one whether it held a text.
// Absent and null succeed with an empty inner value, while a number is an error. Callers must test
// the outer result before moving the inner one out.
std::expected<std::optional<std::string>, JsonDecodingError> optionalText(
    const nlohmann::json& json, std::string_view key) {
  const auto found = json.find(key);
  if (found == json.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) return std::unexpected(JsonDecodingError::wrongType(key, "a string"));
  return found->get<std::string>();
}

}  // namespace

const std::string& TaskExecutionInstanceStatus::typeNamespace() {
  static const std::string text = DataContract::agentNamespaceUrl(":TaskExecutionInstanceStatus");
  return text;
}

TaskExecutionInstanceStatus TaskExecutionInstanceStatus::executing(
    const PendingTaskExecutionInstance& instance) {
  // The values go by member order: instance, command, output values, state, completion time,
  // message. Reordering the struct's members would shift them.
  return {instance.instanceId, instance.commandId,
          std::nullopt,        rawValue(RemoteTaskInstanceState::executing),
          std::nullopt,        std::nullopt};
}

TaskExecutionInstanceStatus TaskExecutionInstanceStatus::finished(
    const PendingTaskExecutionInstance& instance, RemoteTaskInstanceState state,
    std::chrono::system_clock::time_point completedAt,
    std::optional<std::string> exceptionMessage) {
  return {instance.instanceId,
          instance.commandId,
          std::nullopt,
          rawValue(state),
          completionTimeText(completedAt),
          std::move(exceptionMessage)};
}

std::string TaskExecutionInstanceStatus::completionTimeText(
    std::chrono::system_clock::time_point time) {
  // fmt prints fractions of a second for finer time points, so the time is cut down to whole
  // seconds first: 08:30:00.750 becomes 08:30:00.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  // system_clock counts in UTC, so the Z can be appended without any conversion.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", seconds);
}

nlohmann::ordered_json TaskExecutionInstanceStatus::toJson() const {
  nlohmann::ordered_json json;
  json["$type"] = typeNamespace();
  json["InstanceId"] = instanceId.uuidString();
  json["CommandId"] = commandId.uuidString();
  // A list that is set but empty is written as [], which differs from leaving the key out.
  if (outputValues) {
    auto values = nlohmann::ordered_json::array();
    for (const auto& value : *outputValues) values.push_back(value.toJson());
    json["OutputValues"] = std::move(values);
  }
  json["InstanceState"] = instanceState;
  if (completionTime) json["CompletionTime"] = *completionTime;
  if (exceptionMessage) json["ExceptionMessage"] = *exceptionMessage;
  return json;
}

std::expected<TaskExecutionInstanceStatus, JsonDecodingError> TaskExecutionInstanceStatus::fromJson(
    const nlohmann::json& json) {
  auto instanceId = JsonFields::uuid(json, "InstanceId");
  if (!instanceId) return std::unexpected(instanceId.error());
  auto commandId = JsonFields::uuid(json, "CommandId");
  if (!commandId) return std::unexpected(commandId.error());
  auto state = JsonFields::integer(json, "InstanceState");
  if (!state) return std::unexpected(state.error());
  TaskExecutionInstanceStatus status{*instanceId, *commandId, std::nullopt, *state, {}, {}};
  if (const auto found = json.find("OutputValues"); found != json.end() && !found->is_null()) {
    if (!found->is_array())
      return std::unexpected(JsonDecodingError::wrongType("OutputValues", "an array"));
    // Set before the loop so that an empty array reads as an empty list rather than as absent.
    status.outputValues.emplace();
    for (const auto& element : *found) {
      auto value = ParameterValue::fromJson(element);
      if (!value) return std::unexpected(value.error());
      status.outputValues->push_back(std::move(*value));
    }
  }
  auto completionTime = optionalText(json, "CompletionTime");
  if (!completionTime) return std::unexpected(completionTime.error());
  status.completionTime = std::move(*completionTime);
  auto exceptionMessage = optionalText(json, "ExceptionMessage");
  if (!exceptionMessage) return std::unexpected(exceptionMessage.error());
  status.exceptionMessage = std::move(*exceptionMessage);
  return status;
}

std::string TaskExecutionInstanceStatus::description() const {
  PropertiesDescription properties;
  // Output values are not part of this text.
  properties.add("namespace", typeNamespace())
      .add("instanceId", instanceId.uuidString())
      .add("commandId", commandId.uuidString())
      .add("instanceState", std::to_string(instanceState))
      .add("completionTime", completionTime)
      .add("exceptionMessage", exceptionMessage);
  return "TaskExecutionInstanceStatus\n" + properties.text();
}

}  // namespace zv::tasks
