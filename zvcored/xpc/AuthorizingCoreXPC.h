#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/config/xpc/CoreXPCProtocol.h"
#include "platform/codesign/PeerCredentials.h"
#include "zvcored/authorization/AuthorizationAuthority.h"
#include "zvcored/authorization/ConnectionGrant.h"

namespace zv {

// The core service as one connection sees it. The kernel names the sender of every message
// (the connection refuses messages from any process but the one let in), so the caller here is
// that process: root is served everything; anyone else the read-only operations, and the
// privileged ones once the connection holds a grant; the item XML and the client password
// operations, whose callers are root daemons, only root. A refusal is the authorization denial,
// answered after the delay, before anything runs.
class AuthorizingCoreXPC : public CoreXPCProtocol {
 public:
  AuthorizingCoreXPC(std::shared_ptr<CoreXPCProtocol> inner,
                     std::shared_ptr<AuthorizationAuthority> authority,
                     platform::PeerCredentials peer);

  void registerAgent(platform::XpcReply<bool> reply) override;
  void isRegistered(platform::XpcReply<bool> reply) override;
  void agentId(platform::XpcReply<Uuid> reply) override;
  void clientItemSummaries(Uuid type, std::optional<Uuid> subtype,
                           platform::XpcReply<std::vector<ClientItemSummary>> reply) override;
  void applicablePolicyCount(platform::XpcReply<std::int64_t> reply) override;
  void updateClientItems(platform::XpcReply<std::vector<ClientItemSummary>> reply) override;
  void runSchedule(Uuid clientItemId, bool record, platform::XpcReply<bool> reply) override;
  void setUrl(std::optional<std::string> url, std::optional<std::string> installCode,
              platform::XpcReply<bool> reply) override;
  void sendEvents(platform::XpcReply<bool> reply) override;
  void exportLogs(std::string url, platform::XpcReply<bool> reply) override;
  void setDiagnosticLogging(bool enabled, platform::XpcReply<bool> reply) override;
  void isDiagnosticLoggingEnabled(platform::XpcReply<bool> reply) override;
  void retrieveXML(Uuid clientItemId,
                   platform::XpcReply<std::optional<std::string>> reply) override;
  void encryptedClientPassword(Uuid clientItemId,
                               platform::XpcReply<std::optional<std::string>> reply) override;
  void clientPasswordHash(Uuid clientItemId,
                          platform::XpcReply<std::optional<std::string>> reply) override;
  void addEncryptedClientPassword(Uuid clientItemId, std::string passwordHash, std::string password,
                                  platform::XpcReply<bool> reply) override;
  void authorizeRight(std::string right, std::string user, std::string password,
                      platform::XpcReply<std::string, std::int64_t> reply) override;
  void presentAuthorization(std::string token, platform::XpcReply<bool> reply) override;
  void authorizeOperation(std::string right, std::string operation, std::string user,
                          std::string password, platform::XpcReply<bool> reply) override;

 private:
  bool isRoot() const { return peer_.uid == 0; }
  // Whether a privileged operation may run; otherwise the call is refused (later).
  bool mayChange(std::string_view operation);
  bool onlyRoot(std::string_view operation);
  void refuse(std::string_view operation);

  std::shared_ptr<CoreXPCProtocol> inner_;
  std::shared_ptr<AuthorizationAuthority> authority_;
  platform::PeerCredentials peer_;
  std::shared_ptr<ConnectionGrant> grant_ = std::make_shared<ConnectionGrant>();
  platform::Logger logger_;
};

}  // namespace zv
