#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/server/transport/HttpSession.h"
#include "base/server/transport/HttpSessionSettings.h"
#include "base/server/transport/ServerTrust.h"

namespace zv {

// The process's one cached HTTP session, for the current server host and trust mode. Clients
// built for the same host (in any letter case) and mode share it; asking for another host or
// another mode replaces it, so switching validation on takes effect with the next client.
// Clients built earlier keep the session they hold.
class SessionManager {
 public:
  static SessionManager& shared();

  SessionManager() = default;
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  std::shared_ptr<const HttpSession> session(const std::string& host, ServerTrust trust);

  HttpSessionSettings settings() const;
  // Sessions made from now on use these settings; the cached one is dropped.
  void setSettings(HttpSessionSettings settings);

 private:
  mutable std::mutex mutex_;
  HttpSessionSettings settings_;
  std::shared_ptr<const HttpSession> currentSession_;
};

}  // namespace zv
