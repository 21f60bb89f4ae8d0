#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "base/contracts/model/JsonDecoding.h"

namespace zv {

// An authorization right recorded for a file, and whether it was refused.
struct RightEvent {
  std::string name;
  bool notGranted = false;

  // "name" and "notGranted"; both are required when read.
  nlohmann::ordered_json toJson() const;
  static std::expected<RightEvent, JsonDecodingError> fromJson(const nlohmann::json& json);

  friend bool operator==(const RightEvent&, const RightEvent&) = default;
};

}  // namespace zv
