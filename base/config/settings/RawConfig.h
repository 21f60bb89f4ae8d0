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

  // The members of one read that could not be taken: each member of the wrong type (left out,
  // so that its default holds) and each member the file does not have.
  struct Problems {
    struct BadMember {
      std::string member;
      std::string description;
      // Of another JSON type than the member has (rather than a value of its type that does
      // not read, such as a text that is no GUID).
      bool wrongType = false;
      // The member as the file has it.
      nlohmann::json value;
    };
    std::vector<BadMember> badMembers;
    std::vector<std::string> unknownMembers;

    // The descriptions of the members of the wrong type, one after another; empty when none.
    std::string wrongTypes() const;
  };

  // The object's members; an error only for a text that is not JSON or holds no object. A
  // member of the wrong type is left out (its default holds) and the rest are kept; each such
  // member, and each member the file does not have, goes to `problems` when given.
  static std::expected<RawConfig, std::string> decode(const nlohmann::json& object,
                                                      Problems* problems = nullptr);
  static std::expected<RawConfig, std::string> parse(std::string_view text,
                                                     Problems* problems = nullptr);
  // Logs what a read of the file could not take: each bad member as an error, each member the
  // file does not have as a warning, once per process. Both families of programs call it, so
  // that they read the file alike.
  static void logProblems(std::string_view file, const Problems& problems);
  // Members in file order; those not set are left out (never written as null).
  nlohmann::ordered_json encode() const;
  std::string serialized() const;

  friend bool operator==(const RawConfig&, const RawConfig&) = default;
};

}  // namespace zv
