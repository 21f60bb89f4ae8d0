/*
 * Decodes a task instance from JSON, writes it back, and offers its input as a dictionary.
 * fromJson is all or nothing: the first key or parameter that does not decode ends it with that
 * error. The input stays a list in received order, duplicates included, and inputDictionary is
 * where parameters that share a name are merged.
 */
#include "zvcored/tasks/records/PendingTaskExecutionInstance.h"

#include "base/config/util/StringHelpers.h"
#include "base/contracts/DataContract.h"

namespace zv::tasks {

const std::string& PendingTaskExecutionInstance::typeNamespace() {
  static const std::string text = DataContract::agentNamespaceUrl(":PendingTaskExecutionInstance");
  return text;
}

nlohmann::ordered_json PendingTaskExecutionInstance::toJson() const {
  nlohmann::ordered_json json;
  json["$type"] = typeNamespace();
  json["InstanceId"] = instanceId.uuidString();
  json["CommandId"] = commandId.uuidString();
  json["TaskId"] = taskId.uuidString();
  auto parameters = nlohmann::ordered_json::array();
  for (const auto& parameter : input) parameters.push_back(parameter.toJson());
  json["Input"] = std::move(parameters);
  return json;
}

std::expected<PendingTaskExecutionInstance, JsonDecodingError>
PendingTaskExecutionInstance::fromJson(const nlohmann::json& json) {
  auto instanceId = JsonFields::uuid(json, "InstanceId");
  if (!instanceId) return std::unexpected(instanceId.error());
  auto commandId = JsonFields::uuid(json, "CommandId");
  if (!commandId) return std::unexpected(commandId.error());
  auto taskId = JsonFields::uuid(json, "TaskId");
  if (!taskId) return std::unexpected(taskId.error());
  if (!json.contains("Input"))
    return std::unexpected(JsonDecodingError{JsonDecodingError::Kind::MissingKey, "Input"});
  const auto& input = json.at("Input");
  // An empty array passes; null or an object is a wrong type.
  if (!input.is_array()) return std::unexpected(JsonDecodingError::wrongType("Input", "an array"));
  PendingTaskExecutionInstance instance{*instanceId, *commandId, *taskId, {}};
  instance.input.reserve(input.size());
  for (const auto& element : input) {
    auto parameter = ParameterValue::fromJson(element);
    // A parameter with an unknown type name decodes to the placeholder text and does not end up
    // here; one without a name does.
    if (!parameter) return std::unexpected(parameter.error());
    instance.input.push_back(std::move(*parameter));
  }
  return instance;
}

CommandParameters PendingTaskExecutionInstance::inputDictionary() const {
  CommandParameters parameters;
  // Walking the list from front to back makes the last of a name win: Script=first, then
  // Script=second leaves second.
  for (const auto& parameter : input)
    parameters.insert_or_assign(parameter.name, parameter.value.value);
  return parameters;
}

std::string PendingTaskExecutionInstance::description() const {
  PropertiesDescription properties;
  // The input is shown as merged, so replaced duplicates are missing here though toJson writes
  // them.
  properties.add("namespace", typeNamespace())
      .add("instanceId", instanceId.uuidString())
      .add("commandId", commandId.uuidString())
      .add("taskId", taskId.uuidString())
      .add("input", parametersText(inputDictionary()));
  return "PendingTaskExecutionInstance\n" + properties.text();
}

}  // namespace zv::tasks
