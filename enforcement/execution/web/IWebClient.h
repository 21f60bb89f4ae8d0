#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "enforcement/policy/records/QELFileInfo.h"

namespace qel {

// The enforcement family's calls to the management server's agent interface.
class IWebClient {
 public:
  struct Response {
    // The body of a 200 or 204 answer (none for the body "null").
    std::optional<std::string> data;
    bool timedOut = false;
    std::optional<QELError> error;
  };

  static constexpr std::string_view kErrorDomain = "com.velmora.qel.webclient";
  static constexpr std::chrono::seconds kDefaultTimeout{15};

  virtual ~IWebClient() = default;
  // The server's base URL with "/Agent/v1/" appended; nothing without one.
  virtual std::optional<std::string> baseUrl() const = 0;
  bool hasBaseUrl() const {
    const auto url = baseUrl();
    return url && !url->empty();
  }
  // Sends the JSON body with the agent's bearer token and waits for the answer, at most the
  // time-out (15 s when none is given). Only "POST" is sent; another method is an error.
  virtual Response customRequestForUrl(const std::string& url, const std::string& method,
                                       const std::string& body,
                                       std::optional<std::chrono::seconds> timeout) = 0;
};

}  // namespace qel
