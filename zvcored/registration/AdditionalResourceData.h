#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/contracts/model/JsonDecoding.h"
#include "zvcored/registration/ResourceKeyValuePair.h"

namespace zv {

// Extra facts a registration carries as key-value items; on the wire the bare array of its
// items.
struct AdditionalResourceData {
  std::vector<ResourceKeyValuePair> contents;

  // Exactly one item: "AzureDeviceId" with the device id as a "System.Guid".
  static AdditionalResourceData withAzureDeviceId(const Uuid& deviceId);

  nlohmann::ordered_json toJson() const;
  static std::expected<AdditionalResourceData, JsonDecodingError> fromJson(
      const nlohmann::json& json);

  friend bool operator==(const AdditionalResourceData&, const AdditionalResourceData&) = default;
};

}  // namespace zv
