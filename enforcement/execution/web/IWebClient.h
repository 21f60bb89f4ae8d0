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
    // A POST: the body of a 200 or 204 answer (none for the body "null"). A GET: the body of
    // any answer, whatever its status.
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
  // An answer other than 200 or 204 is an error whose code is the status and whose
  // description is the answer's body.
  virtual Response customRequestForUrl(const std::string& url, const std::string& method,
                                       const std::string& body,
                                       std::optional<std::chrono::milliseconds> timeout) = 0;
  // Fetches the URL with the agent's bearer token, waiting at most the time-out (15 s when
  // none is given). Every answer's body passes on, whatever its status; only a transfer that
  // failed is an error.
  virtual Response getRequestForUrl(const std::string& url,
                                    std::optional<std::chrono::milliseconds> timeout) = 0;

  // Whether the body is exactly the JSON literal null.
  static bool dataIsNullStringValue(const std::optional<std::string>& data);
};

}  // namespace qel
