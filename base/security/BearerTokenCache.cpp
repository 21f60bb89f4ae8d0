#include "base/security/BearerTokenCache.h"

#include "base/security/SecurityUtilities.h"

namespace zv {

std::expected<std::string, SecurityError> BearerTokenCache::make(
    const std::shared_ptr<const Certificate>& certificate,
    const std::shared_ptr<const PrivateKey>& privateKey, const std::string& agentId,
    std::chrono::system_clock::time_point now) {
  const std::int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  {
    std::lock_guard lock(mutex_);
    if (!token_.empty() && second_ == second && agentId_ == agentId &&
        certificate_.lock() == certificate && privateKey_.lock() == privateKey)
      return token_;
  }
  // Signed outside the lock: callers that meet a new second at once each sign, and the same
  // bytes come out.
  auto token = SecurityUtilities::makeBearerToken(*certificate, *privateKey, agentId, now);
  if (!token) return token;
  std::lock_guard lock(mutex_);
  if (token_.empty() || second >= second_) {
    certificate_ = certificate;
    privateKey_ = privateKey;
    agentId_ = agentId;
    second_ = second;
    token_ = *token;
  }
  return token;
}

}  // namespace zv
