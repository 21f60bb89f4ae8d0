#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/contracts/model/JsonDecoding.h"

namespace zv {

// A value that names its own type the way the server's records expect ("System.Guid" and so
// on), as it travels inside key-value records.
struct ObjectWrapper {
  using Value = std::variant<std::string, Uuid, std::int32_t, std::vector<std::string>,
                             std::vector<Uuid>, std::vector<std::int32_t>>;

  std::string valueType;
  Value value;

  static ObjectWrapper guid(const Uuid& value) { return {"System.Guid", value}; }

  // The base data-contract namespace followed by ":ObjectWrapper"; written, never read.
  static const std::string& typeNamespace();
  const std::string& dataContractNamespace() const { return typeNamespace(); }

  // "$type", "ValueType", "Value": GUIDs as canonical upper-case text.
  nlohmann::ordered_json toJson() const;
  // "ValueType" and "Value" are required; the value is read as its type name says
  // ("System.String", "System.Guid", "System.Int32" or a list of one of them).
  static std::expected<ObjectWrapper, JsonDecodingError> fromJson(const nlohmann::json& json);

  friend bool operator==(const ObjectWrapper&, const ObjectWrapper&) = default;
};

}  // namespace zv
