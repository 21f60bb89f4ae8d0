#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "base/contracts/model/JsonDecoding.h"
#include "zvcored/tasks/records/ObjectWrapper.h"

namespace zv::tasks {

// One named, typed value of a task's input, as the server sends it.
struct ParameterValue {
  ObjectWrapper value;
  std::string name;

  // The parameters data-contract namespace followed by ":ParameterValue"; written, never read.
  static const std::string& typeNamespace();

  // "$type", "Value", "Name"; both of the last two are required.
  nlohmann::ordered_json toJson() const;
  static std::expected<ParameterValue, JsonDecodingError> fromJson(const nlohmann::json& json);

  std::string description() const;

  friend bool operator==(const ParameterValue&, const ParameterValue&) = default;
};

}  // namespace zv::tasks
