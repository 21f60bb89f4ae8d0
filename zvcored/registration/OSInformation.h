#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "base/contracts/model/JsonDecoding.h"

namespace zv {

// The operating-system family the agent reports when it registers.
struct OSInformation {
  // Travels as the bare integer. The server knows this agent by the family it was built for,
  // so the registration always says macOS.
  enum class OSType { windows = 0, macOS = 1, nix = 2 };

  OSType osType = OSType::macOS;

  // The agent data-contract namespace followed by ":OSInformation"; written, never read.
  static const std::string& typeNamespace();
  const std::string& dataContractNamespace() const { return typeNamespace(); }

  // "OSType" then "$type".
  nlohmann::ordered_json toJson() const;
  // "OSType" is required and must be 0, 1 or 2.
  static std::expected<OSInformation, JsonDecodingError> fromJson(const nlohmann::json& json);
  std::string description() const;

  friend bool operator==(const OSInformation&, const OSInformation&) = default;
};

}  // namespace zv
