#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace platform {

// An error that crosses a connection or ends a call: a domain, a code and a description.
struct XpcError {
  // The transport's own errors.
  static constexpr std::string_view kDomain = "com.velmora.xpc";
  enum Code : std::int64_t {
    connectionInterrupted = 4097,  // the peer went away after the connection was made
    connectionInvalid = 4099,      // no connection could be made, or it was refused or ended
    messageInvalid = 4101,         // a message or a value in it could not be read
    methodUnknown = 4102,          // the peer exports no such method
    replyDropped = 4103,           // the peer released a reply without answering
  };

  std::string domain;
  std::int64_t code = 0;
  std::string description;

  static XpcError interrupted(std::string_view serviceName);
  static XpcError invalid(std::string_view serviceName);
  static XpcError transport(Code code, std::string description);

  bool isTransport(Code which) const { return domain == kDomain && code == which; }
  friend bool operator==(const XpcError&, const XpcError&) = default;
};

void to_json(nlohmann::json& json, const XpcError& error);
void from_json(const nlohmann::json& json, XpcError& error);

}  // namespace platform
