#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "base/security/Certificate.h"
#include "base/security/PrivateKey.h"
#include "base/security/SecurityError.h"

namespace zv {

// A bearer token names the second it was made in and its RS256 signature is deterministic, so
// every token one agent identity makes within one second is the same bytes. The cache keeps the
// latest and hands it out again for the rest of its second rather than signing it anew: a token
// per upload costs one RSA signature per second, not one per upload. It keeps neither the key
// nor the certificate alive.
class BearerTokenCache {
 public:
  std::expected<std::string, SecurityError> make(
      const std::shared_ptr<const Certificate>& certificate,
      const std::shared_ptr<const PrivateKey>& privateKey, const std::string& agentId,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

 private:
  std::mutex mutex_;
  std::weak_ptr<const Certificate> certificate_;
  std::weak_ptr<const PrivateKey> privateKey_;
  std::string agentId_;
  std::int64_t second_ = 0;
  std::string token_;
};

}  // namespace zv
