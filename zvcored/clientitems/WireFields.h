#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/contracts/model/JsonDecoding.h"

// Optional members of the server's client item records: a missing key and JSON null both read
// as absent; a present value of the wrong type makes the record unreadable.
namespace zv::WireFields {

JsonFields::Result<std::optional<std::string>> optionalString(const nlohmann::json& json,
                                                              std::string_view key);
JsonFields::Result<std::optional<Uuid>> optionalUuid(const nlohmann::json& json,
                                                     std::string_view key);
JsonFields::Result<std::optional<std::vector<std::string>>> optionalStrings(
    const nlohmann::json& json, std::string_view key);

}  // namespace zv::WireFields
