#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zv {

// The identity-provider settings of an authentication request. Advanced messages declare the
// field; this library never fills it.
struct AuthenticatorConfiguration {
  std::string clientId;
  std::string authorityURL;
  std::int64_t timeout = 0;
  std::optional<std::map<std::string, nlohmann::json>> extendedProperties;
};

}  // namespace zv
