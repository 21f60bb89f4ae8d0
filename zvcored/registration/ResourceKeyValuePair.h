#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "base/contracts/model/JsonDecoding.h"
#include "zvcored/tasks/records/ObjectWrapper.h"

namespace zv {

// One named, typed item of a registration's additional resource data.
struct ResourceKeyValuePair {
  std::string key;
  tasks::ObjectWrapper value;

  // The agent data-contract namespace followed by ":ResourceKeyValuePair"; written, never read.
  static const std::string& typeNamespace();
  const std::string& dataContractNamespace() const { return typeNamespace(); }

  // "$type", "Key", "Value".
  nlohmann::ordered_json toJson() const;
  static std::expected<ResourceKeyValuePair, JsonDecodingError> fromJson(
      const nlohmann::json& json);

  friend bool operator==(const ResourceKeyValuePair&, const ResourceKeyValuePair&) = default;
};

}  // namespace zv
