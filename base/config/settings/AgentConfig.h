#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/config/util/Uuid.h"

namespace zv {

// The installer's input, "agentconfig.json": what only the installation knows. The agent
// reads it and never writes it.
struct AgentConfig {
  std::optional<std::string> dkwBaseUrl;
  std::optional<std::string> installCode;
  std::int64_t loginProcessingDelaySeconds = 30;
  // Absent unless the installer wrote it: an installer file without the key must never turn
  // server-certificate validation off.
  std::optional<std::int64_t> validateServerCertificate;
  std::optional<Uuid> platformId;
  std::optional<std::string> currentServerCertificateThumbprint;
  std::int64_t dkwImmediateTaskExecutionPollingIntervalMilliseconds = 300000;
  std::vector<Uuid> allowedClientItemSignatureAlgorithmIds = defaultSignatureAlgorithmIds();
  Uuid eventSignatureAlgorithmId = defaultEventSignatureAlgorithmId();
  std::vector<Uuid> inventoryHashAlgorithmIds = defaultInventoryHashAlgorithmIds();

  static std::vector<Uuid> defaultSignatureAlgorithmIds();
  static Uuid defaultEventSignatureAlgorithmId();
  static std::vector<Uuid> defaultInventoryHashAlgorithmIds();

  static std::expected<AgentConfig, std::string> load(const std::string& path);
  static std::expected<AgentConfig, std::string> decode(const nlohmann::json& object);
  nlohmann::ordered_json encode() const;

  // Prints the installed file's contents, or the reason it cannot be read.
  static void printDescription(std::ostream& out);
};

}  // namespace zv
