#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/authorization/AuthorizationPlugin.h"

namespace platform {

// The engine side of an authorization plug-in: loads the plug-in once and drives its
// mechanisms. Each mechanism runs in a session that holds the request's hints and context and
// takes the mechanism's one result; callbacks come from any thread. A plug-in's credential
// window asks the session's requester (`CredentialAsker`) and has the answer checked by the
// host's administrator check; without either, the window cancels.
class AuthorizationPluginHost {
 public:
  struct Credentials {
    std::string name;
    std::string password;
  };
  // Asks the requester with the prompt; nothing when the requester cancelled.
  using CredentialAsker = std::function<std::optional<Credentials>(const std::string& prompt)>;
  using AdministratorCheck = std::function<bool(std::string_view name, std::string_view password)>;

  struct LoadOptions {
    // Refuse a plug-in (and its folders) that anybody but root could change.
    bool requireRootOwned = true;
  };

  class Session {
   public:
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    ZvAuthStatus invoke();
    ZvAuthStatus deactivate();
    // The result once set, or nothing at the deadline.
    std::optional<ZvAuthResult> waitForResult(std::chrono::milliseconds deadline);
    bool deactivated();
    void setCredentialAsker(CredentialAsker asker);
    void setAdministratorCheck(AdministratorCheck check);

    // The engine's side, for the callback table.
    struct Engine;

   private:
    friend class AuthorizationPluginHost;
    Session() = default;
    std::unique_ptr<Engine> engine_;
  };

  static std::expected<std::unique_ptr<AuthorizationPluginHost>, std::string> load(
      const std::filesystem::path& file, LoadOptions options);
  ~AuthorizationPluginHost();
  AuthorizationPluginHost(const AuthorizationPluginHost&) = delete;
  AuthorizationPluginHost& operator=(const AuthorizationPluginHost&) = delete;

  // A mechanism of the plug-in for the request's hints; the plug-in's status when it makes none.
  std::expected<std::unique_ptr<Session>, ZvAuthStatus> createMechanism(
      const std::string& mechanismId, const std::map<std::string, std::string>& hints);

 private:
  AuthorizationPluginHost() = default;
  void* library_ = nullptr;
  ZvAuthPluginRef plugin_ = nullptr;
  const ZvAuthPluginInterface* interface_ = nullptr;
};

}  // namespace platform
