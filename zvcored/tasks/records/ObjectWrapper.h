#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/config/util/Uuid.h"
#include "base/contracts/model/JsonDecoding.h"
#include "base/contracts/policies/ParameterValue.h"

namespace zv::tasks {

// A value that names its own type the way the server's records do, as task parameters and the
// registration's key-value pairs carry it. The type names, compared exactly:
//   "System.String"   a text              "System.String[]"  a list of texts
//   "System.Guid"     a GUID              "System.Guid[]"    a list of GUIDs
//   "System.Int32"    a signed 64-bit integer (no 32-bit check)
//   "System.Int32[]"  a list of them
// Any other type name decodes, without reading "Value", to the text "Unable to decode value",
// and is written back as received with that text as its value.
struct ObjectWrapper {
  static constexpr std::string_view kUndecodableValue = "Unable to decode value";

  std::string valueType;
  ParameterValue value;

  static ObjectWrapper guid(const Uuid& value) { return {"System.Guid", value}; }

  // The base data-contract namespace followed by ":ObjectWrapper"; written, never read.
  static const std::string& typeNamespace();
  const std::string& dataContractNamespace() const { return typeNamespace(); }

  // "$type", "ValueType", "Value". A value whose kind is not the one its type name says is
  // written as its plain text.
  nlohmann::ordered_json toJson() const;
  // "ValueType" is required, and "Value" of the kind it names when the name is in the table.
  static std::expected<ObjectWrapper, JsonDecodingError> fromJson(const nlohmann::json& json);

  std::string description() const;

  friend bool operator==(const ObjectWrapper&, const ObjectWrapper&) = default;
};

}  // namespace zv::tasks
