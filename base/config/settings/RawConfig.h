#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/config/util/Uuid.h"

namespace zv {

// The contents of "agentconfiguration.json": every member optional, absent or null meaning
// "not set" (the configuration object applies its defaults).
struct RawConfig {
  std::optional<std::string> baseUrl;
  std::optional<std::string> baseUrlOverride;
  std::optional<std::string> installCode;
  std::optional<Uuid> agentId;
  std::optional<Uuid> platformId;
  std::optional<double> loginProcessingDelaySeconds;
  std::optional<std::int64_t> validateServerCertificate;
  std::optional<std::string> currentServerCertificateThumbprint;
  std::optional<double> dkwImmediateTaskExecutionPollingIntervalMilliseconds;
  std::optional<double> jitAdminPrivilegesOneTimeApprovalDurationSeconds;
  std::optional<std::vector<Uuid>> allowedClientItemSignatureAlgorithmIds;
  std::optional<Uuid> eventSignatureAlgorithmId;
  std::optional<std::vector<Uuid>> inventoryHashAlgorithmIds;
  std::optional<double> initialRegistrationTimeMilliseconds;
  std::optional<double> registerTimeMilliseconds;
  std::optional<std::chrono::system_clock::time_point> clientItemsLastUpdated;
  std::optional<std::vector<Uuid>> enabledPolicies;
  std::optional<std::string> clientItemsDatabasePath;
  std::optional<bool> showMenuBarIcon;

  // The whole object or an error: one member of the wrong type rejects the file.
  static std::expected<RawConfig, std::string> decode(const nlohmann::json& object);
  static std::expected<RawConfig, std::string> parse(std::string_view text);
  // Members in file order; those not set are left out (never written as null).
  nlohmann::ordered_json encode() const;
  std::string serialized() const;

  friend bool operator==(const RawConfig&, const RawConfig&) = default;
};

}  // namespace zv
