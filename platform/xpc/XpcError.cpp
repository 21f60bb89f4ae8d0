/*
 * Builds the transport's own errors and maps an error to and from JSON. Both named constructors go
 * through transport(), which stamps the domain that isTransport() tests for.
 */
#include "platform/xpc/XpcError.h"

#include <fmt/format.h>

namespace platform {

XpcError XpcError::interrupted(std::string_view serviceName) {
  return transport(connectionInterrupted,
                   fmt::format("The connection to the service {} was interrupted.", serviceName));
}

XpcError XpcError::invalid(std::string_view serviceName) {
  return transport(connectionInvalid,
                   fmt::format("The connection to the service {} is invalid.", serviceName));
}

XpcError XpcError::transport(Code code, std::string description) {
  return XpcError{std::string(kDomain), code, std::move(description)};
}

void to_json(nlohmann::json& json, const XpcError& error) {
  json = nlohmann::json{
      {"domain", error.domain}, {"code", error.code}, {"description", error.description}};
}

// A missing member or one of the wrong type throws, and the members read before it are already
// overwritten.
void from_json(const nlohmann::json& json, XpcError& error) {
  json.at("domain").get_to(error.domain);
  json.at("code").get_to(error.code);
  json.at("description").get_to(error.description);
}

}  // namespace platform
