/*
 * Hands out the cached session or builds a new one, with the session and its settings under one
 * mutex, so a session cannot be cached with settings that were replaced meanwhile.
 */
#include "base/server/transport/SessionManager.h"

#include <strings.h>

namespace zv {

SessionManager& SessionManager::shared() {
  static SessionManager manager;
  return manager;
}

std::shared_ptr<const HttpSession> SessionManager::session(const std::string& host,
                                                           ServerTrust trust) {
  std::lock_guard lock(mutex_);
  if (currentSession_ && currentSession_->trust() == trust &&
      strcasecmp(currentSession_->host().c_str(), host.c_str()) == 0)
    return currentSession_;
  // Only the latest session is remembered: asking for host A, then B, then A builds three.
  currentSession_ = std::make_shared<const HttpSession>(host, trust, settings_);
  return currentSession_;
}

HttpSessionSettings SessionManager::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void SessionManager::setSettings(HttpSessionSettings settings) {
  std::lock_guard lock(mutex_);
  settings_ = std::move(settings);
  currentSession_.reset();
}

}  // namespace zv
