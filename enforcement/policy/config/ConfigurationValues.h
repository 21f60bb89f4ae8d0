#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/config/util/Uuid.h"

namespace qel {

// The values of the agent configuration file that the enforcement family uses, as one reload
// took them from the file's top-level object.
struct ConfigurationValues {
  // The SHA-1 algorithm, which hashes inventory when the file names none.
  static constexpr std::string_view kDefaultInventoryHashAlgorithmId =
      "3BC0E8A0-CAA1-40E0-B705-C8D990C0BABF";
  static constexpr std::int64_t kDefaultJitApprovalDurationSeconds = 14400;
  static constexpr std::int64_t kDefaultLoginProcessingDelaySeconds = 30;

  std::optional<std::string> machineId;
  std::optional<std::string> serverId;
  std::optional<std::chrono::system_clock::time_point> lastUpdated;
  std::optional<std::vector<std::string>> enabledPolicyGuids;
  std::optional<std::string> baseUrl;
  std::int64_t jitAdminPrivilegesOneTimeApprovalDurationSeconds =
      kDefaultJitApprovalDurationSeconds;
  bool showMenuBarIcon = false;
  std::int64_t loginProcessingDelayS = kDefaultLoginProcessingDelaySeconds;
  std::set<std::string> allowedClientItemSignatureAlgorithmIds;
  std::optional<zv::Uuid> eventSignatureAlgorithmId;
  std::vector<std::string> inventoryHashAlgorithmIds{std::string(kDefaultInventoryHashAlgorithmId)};
  // Server certificates are validated unless the file says 0, as in the daemon family.
  bool validateServerCertificate = true;

  // The values of the file's object. A key that is absent (or null, or of a type the daemon
  // family does not take, which is logged) takes its default, except the one-time approval
  // duration, which keeps the previous value.
  static ConfigurationValues fromJson(const nlohmann::json& object,
                                      const ConfigurationValues& previous);
};

}  // namespace qel
