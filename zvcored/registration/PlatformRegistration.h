#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/contracts/model/JsonDecoding.h"
#include "zvcored/clientitems/ClientItemDigest.h"

namespace zv {

// The management server's reply to a registration.
struct PlatformRegistration {
  Uuid instanceId;
  bool registered = false;  // "WasRegistered"
  // Present, even when empty, once the server lists the agent's policies.
  std::optional<std::vector<ClientItemDigest>> applicablePolicies;
  std::optional<std::string> primaryUserSid;
  // Base64 of DER certificates; only the first is used.
  std::optional<std::vector<std::string>> serverCertificates;
  // "SharedSecret": kept as the text received.
  std::optional<std::string> sharedSecretBase64;
  std::optional<std::string> serverVersion;
  std::optional<std::vector<std::string>> trustedSoftwarePublishers;
  // "ServerUrlToUseAfterRegistration".
  std::optional<std::string> postRegistrationServerUrl;

  // The agent data-contract namespace followed by ":PlatformRegistration"; written, never read.
  static const std::string& typeNamespace();
  const std::string& dataContractNamespace() const { return typeNamespace(); }

  nlohmann::ordered_json toJson() const;
  // "InstanceId" (a GUID) and "WasRegistered" (a Boolean) are required; other keys may be
  // missing or null, but a present value of the wrong type refuses the whole reply.
  static std::expected<PlatformRegistration, JsonDecodingError> fromJson(
      const nlohmann::json& json);
  // For logs: the shared secret is only said to be present or absent.
  std::string description() const;

  friend bool operator==(const PlatformRegistration&, const PlatformRegistration&) = default;
};

}  // namespace zv
